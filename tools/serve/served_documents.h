#pragma once

// The documents the server answers with: the last archive of the target,
// checked once at start, its bytes in a read-only memory map, and the
// target's descriptor for sending large documents straight from the file.
// Nothing changes after open, so any number of threads may read at once.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

    // Opens and checks path. False with a one-line reason ("PATH: cannot
    // open: ...") in problem.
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
    int descriptor_ = -1;
    void* map_ = nullptr;
    size_t map_length_ = 0;
    uint64_t archive_start_ = 0;
    uint64_t archive_end_ = 0;
    target_identity identity_{};
    std::vector<served_document> documents_;
    std::unordered_map<std::string, size_t> by_path_;
};
