#include "served_documents.h"

#include <cstring>

#include <quillmar/archive.h>

#include "archive_detail.h"
#include "serve_platform.h"

served_documents::~served_documents()
{
    quillmar_close(archive_);
    if (descriptor_ >= 0) {
        serve_close_file(descriptor_);
    }
}

bool served_documents::open(const char* path, std::string* problem)
{
    char error[QUILLMAR_ERROR_SIZE];
    archive_ = path != nullptr ? quillmar_open(path, error, sizeof error) : quillmar_open_self(error, sizeof error);
    if (archive_ == nullptr) {
        *problem = error;
        return false;
    }
    descriptor_ = serve_open_target(path, &identity_, problem);
    if (descriptor_ < 0) {
        return false;
    }
    const char* file = path != nullptr ? path : "the running executable";

    const quillmar_layout* layout = quillmar_archive_layout(archive_);
    archive_start_ = layout->archive_start;
    archive_end_ = layout->archive_end;
    uint32_t count = quillmar_count(archive_);
    documents_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const quillmar_document* document = quillmar_document_at(archive_, i);
        uint32_t offset = quillmar_content_offset(archive_, document);
        documents_.push_back({document->http_path, document->content_type,
                              static_cast<const unsigned char*>(document->data), document->size, offset,
                              layout->content_start + offset});
        by_library_document_.emplace(document, i);
    }
    // A descriptor of another file than the one mapped (replaced in between)
    // would send other bytes: compare what both say about the documents.
    for (const served_document& document : documents_) {
        unsigned char start[64];
        size_t length = document.size < sizeof start ? document.size : sizeof start;
        if (!serve_read_at(descriptor_, start, length, document.position) ||
            std::memcmp(start, document.data, length) != 0) {
            *problem = std::string(file) + ": changed while it was opened";
            return false;
        }
    }
    return true;
}

const served_document* served_documents::find(const char* http_path) const
{
    const quillmar_document* found = quillmar_find(archive_, http_path);
    if (found == nullptr) {
        return nullptr;
    }
    auto ours = by_library_document_.find(found);
    return ours == by_library_document_.end() ? nullptr : &documents_[ours->second];
}

bool served_documents::target_intact() const
{
    return serve_file_size(descriptor_) >= archive_end_;
}
