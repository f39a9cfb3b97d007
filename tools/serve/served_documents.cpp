#include "served_documents.h"

#include <climits>
#include <cstring>

#include <quillmar/archive.h>

#include "archive_detail.h"
#include "display_text.h"
#include "serve_platform.h"

namespace {

constexpr size_t READ_CHUNK = 1 << 20;

// Tells a rewritten archive from an untouched one; not meant to resist
// someone who wants a collision.
bool digest_of(int descriptor, uint64_t start, uint64_t end, uint64_t* digest)
{
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[READ_CHUNK]);
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint64_t at = start; at < end;) {
        size_t size = end - at < READ_CHUNK ? static_cast<size_t>(end - at) : READ_CHUNK;
        if (!serve_read_at(descriptor, chunk.get(), size, at)) {
            return false;
        }
        // Eight bytes a step: the whole archive is read at every open.
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            uint64_t word;
            std::memcpy(&word, &chunk[i], 8);
            hash = (hash ^ word) * 0x100000001b3ULL;
            hash ^= hash >> 29;
        }
        for (; i < size; ++i) {
            hash = (hash ^ chunk[i]) * 0x100000001b3ULL;
        }
        at += size;
    }
    *digest = hash;
    return true;
}

// The library names the file it was given; it was given the descriptor's
// /proc path, and the reader knows the file by its own name.
std::string named_reason(const std::string& reason, const std::string& opened_as, const std::string& shown_as)
{
    if (reason.compare(0, opened_as.size(), opened_as) != 0) {
        return reason;
    }
    char shown[QUILLMAR_ERROR_SIZE];
    quillmar_display_text(shown, sizeof shown, shown_as.c_str(), shown_as.size());
    return shown + reason.substr(opened_as.size());
}

struct library_open {
    const char* path;
    quillmar_archive* archive = nullptr;
    char error[QUILLMAR_ERROR_SIZE] = "";
};

void open_with_library(void* context)
{
    auto* opening = static_cast<library_open*>(context);
    opening->archive = quillmar_open(opening->path, opening->error, sizeof opening->error);
}

} // namespace

bool identify_target(const char* path, file_identity* identity)
{
    return serve_identify_path(path, identity);
}

served_documents::~served_documents()
{
    if (descriptor_ >= 0) {
        serve_close_file(descriptor_);
    }
}

bool served_documents::open(const char* path, std::string* problem)
{
    std::string name = path != nullptr ? path : serve_executable_path();
    std::string reason;
    descriptor_ = serve_open_target(path, &opened_as_, &reason);
    if (descriptor_ < 0) {
        *problem = name + ": cannot open: " + reason;
        return false;
    }
    identity_ = {opened_as_.device, opened_as_.inode, opened_as_.size, opened_as_.modified_seconds,
                 opened_as_.modified_nanoseconds};

    // The library opens the very file of the descriptor, whatever the path
    // names by now. It checks the archive on a map of it, which a file cut
    // short meanwhile would turn into a fault: that only fails the open.
    std::string by_descriptor = serve_library_path(descriptor_, path);
    library_open opening;
    opening.path = by_descriptor.c_str();
    if (!serve_survive_bus_errors(open_with_library, &opening)) {
        *problem = name + ": cut short while it was opened";
        return false;
    }
    if (opening.archive == nullptr) {
        *problem = named_reason(opening.error, by_descriptor, name);
        return false;
    }
    const quillmar_layout* layout = quillmar_archive_layout(opening.archive);
    archive_start_ = layout->archive_start;
    archive_end_ = layout->archive_end;
    uint32_t count = quillmar_count(opening.archive);
    documents_.reserve(count);
    size_t copied = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const quillmar_document* document = quillmar_document_at(opening.archive, i);
        uint32_t offset = quillmar_content_offset(opening.archive, document);
        documents_.push_back({document->http_path, document->content_type, nullptr, document->size, offset,
                              layout->content_start + offset});
        by_path_.emplace(document->http_path, i);
        copied += document->size <= LARGEST_FROM_MEMORY ? document->size : 0;
    }
    quillmar_close(opening.archive);

    copies_.reset(new unsigned char[copied > 0 ? copied : 1]);
    unsigned char* next = copies_.get();
    for (served_document& document : documents_) {
        if (document.size > LARGEST_FROM_MEMORY) {
            continue;
        }
        if (!serve_read_at(descriptor_, next, document.size, document.position)) {
            *problem = name + ": cut short while it was opened";
            return false;
        }
        document.data = next;
        next += document.size;
    }
    if (!digest_of(descriptor_, archive_start_, archive_end_, &archive_digest_)) {
        *problem = name + ": cut short while it was opened";
        return false;
    }
    return true;
}

const served_document* served_documents::find(const char* http_path) const
{
    auto found = by_path_.find(http_path);
    return found == by_path_.end() ? nullptr : &documents_[found->second];
}

bool served_documents::read_at(uint64_t position, unsigned char* into, size_t size) const
{
    return serve_read_at(descriptor_, into, size, position);
}

bool served_documents::archive_unchanged() const
{
    uint64_t digest = 0;
    return digest_of(descriptor_, archive_start_, archive_end_, &digest) && digest == archive_digest_;
}
