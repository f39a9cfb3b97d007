#pragma once

// The documents the server answers with: the last archive of the target (or
// of the running executable), opened and checked by the archive library,
// their bytes in its read-only memory map, and the target's descriptor for
// sending large documents straight from the file. Nothing changes after
// open, so any number of threads may read at once.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <quillmar/archive.h>

#include "validators.h"

struct served_document {
    std::string http_path;
    std::string content_type; // as stored
    const unsigned char* data; // size bytes, in the memory map
    uint32_t size;
    uint32_t content_offset;   // within the archive's content area
    uint64_t position;         // in the target file
};

class served_documents {
public:
    served_documents() = default;
    ~served_documents();
    served_documents(const served_documents&) = delete;
    served_documents& operator=(const served_documents&) = delete;

    // Opens and checks path, or the running executable when path is null.
    // False with the library's one-line reason in problem.
    bool open(const char* path, std::string* problem);

    const std::vector<served_document>& all() const { return documents_; }
    // The first document with this HTTP path, in header order; null if none.
    const served_document* find(const char* http_path) const;

    int descriptor() const { return descriptor_; }
    uint64_t archive_start() const { return archive_start_; }
    const target_identity& identity() const { return identity_; }

    // False once the target has been cut short of the archive's end: its
    // bytes can no longer be sent whole (and reading the map there would
    // fault).
    bool target_intact() const;

private:
    quillmar_archive* archive_ = nullptr;
    int descriptor_ = -1;
    uint64_t archive_start_ = 0;
    uint64_t archive_end_ = 0;
    target_identity identity_{};
    std::vector<served_document> documents_;
    // From the library's documents to ours, for lookups through the library.
    std::unordered_map<const void*, size_t> by_library_document_;
};
