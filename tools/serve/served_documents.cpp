#include "served_documents.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "reader/reader.h"

served_documents::~served_documents()
{
    if (map_ != nullptr) {
        munmap(map_, map_length_);
    }
    if (descriptor_ >= 0) {
        close(descriptor_);
    }
}

bool served_documents::open(const char* path, std::string* problem)
{
    std::string name = path;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        *problem = name + ": cannot open: " + std::strerror(errno);
        return false;
    }
    byte_source source;
    if (!source_from_file(&source, file)) {
        *problem = name + ": cannot read: " + std::strerror(errno);
        std::fclose(file);
        return false;
    }
    // The reader's table is large; it lives only while the archive is checked.
    auto archive = std::make_unique<document_archive>();
    reader_error error;
    bool read = read_last_archive(source, archive.get(), &error);
    if (!read) {
        *problem = name + ": does not end in a well-formed archive: " + error.message;
        std::fclose(file);
        return false;
    }
    descriptor_ = dup(fileno(file));
    std::fclose(file);
    struct stat status;
    if (descriptor_ < 0 || fstat(descriptor_, &status) != 0) {
        *problem = name + ": cannot read: " + std::strerror(errno);
        return false;
    }
    identity_ = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                 static_cast<uint64_t>(status.st_size), static_cast<int64_t>(status.st_mtim.tv_sec),
                 static_cast<int64_t>(status.st_mtim.tv_nsec)};

    // Only the archive's own pages are mapped, not what the target holds
    // before it (a program, earlier archives).
    archive_start_ = archive->archive_start;
    archive_end_ = archive->archive_end;
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t map_start = archive_start_ / page * page;
    map_length_ = static_cast<size_t>(archive_end_ - map_start);
    map_ = mmap(nullptr, map_length_, PROT_READ, MAP_SHARED, descriptor_, static_cast<off_t>(map_start));
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        *problem = name + ": cannot read: " + std::strerror(errno);
        return false;
    }
    const unsigned char* base = static_cast<const unsigned char*>(map_);

    documents_.reserve(archive->document_count);
    for (uint32_t i = 0; i < archive->document_count; ++i) {
        const document_entry& entry = archive->documents[i];
        documents_.push_back({entry.http_path, entry.content_type, base + (entry.position - map_start),
                              entry.content_size, entry.content_offset, entry.position});
        by_path_.emplace(entry.http_path, i);
    }
    return true;
}

const served_document* served_documents::find(const char* http_path) const
{
    auto found = by_path_.find(http_path);
    return found == by_path_.end() ? nullptr : &documents_[found->second];
}

bool served_documents::target_intact() const
{
    struct stat status;
    return fstat(descriptor_, &status) == 0 && static_cast<uint64_t>(status.st_size) >= archive_end_;
}
