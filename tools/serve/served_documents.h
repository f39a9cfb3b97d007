#pragma once

// The documents the server answers with: the last archive of the target (or
// of the running executable), checked by the archive library, and a
// descriptor of that same file from which every body is read.
//
// The file may change under a running server. Bodies therefore never come
// from a memory map of it, which a shrinking file turns into a fatal SIGBUS:
// small documents are copied once at open (with pread), larger ones go out
// from the descriptor (sendfile, or pread under TLS), where a shrunk file only
// gives fewer bytes. Nothing changes after open, so any number of threads
// may read at once.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_identity.h"
#include "validators.h"

// Documents up to this size are copied into memory at open and go out in the
// same write as the header; larger ones are sent from the descriptor.
constexpr uint32_t LARGEST_FROM_MEMORY = 64 * 1024;

struct served_document {
    std::string http_path;
    std::string content_type; // as stored
    const unsigned char* data; // the copy, for documents up to LARGEST_FROM_MEMORY; null for larger ones
    uint32_t size;
    uint32_t content_offset;   // within the archive's content area
    uint64_t position;         // in the target file
};

// The identity of the file at path now (the running executable when null);
// false when it cannot be had.
bool identify_target(const char* path, file_identity* identity);

class served_documents {
public:
    served_documents() = default;
    ~served_documents();
    served_documents(const served_documents&) = delete;
    served_documents& operator=(const served_documents&) = delete;

    // Opens and checks path, or the running executable when path is null.
    // False with the library's one-line reason in problem. A file that
    // shrinks while it is opened gives a reason, never a fault.
    bool open(const char* path, std::string* problem);

    const std::vector<served_document>& all() const { return documents_; }
    // The first document with this HTTP path, in header order; null if none.
    const served_document* find(const char* http_path) const;

    // size bytes of the file from position, read from the descriptor (never
    // from a map); false when the file no longer holds them all. For what
    // must read a large document whole, such as a digest of its bytes.
    bool read_at(uint64_t position, unsigned char* into, size_t size) const;

    // A descriptor of the file, for the answers to duplicate.
    int descriptor() const { return descriptor_; }
    uint64_t archive_start() const { return archive_start_; }
    const target_identity& identity() const { return identity_; }
    // The identity the file had when it was opened.
    const file_identity& opened_as() const { return opened_as_; }

    // Whether the archive's bytes are still in the file as they were at
    // open: it still reaches the archive's end, and the archive's bytes read
    // again give the same digest. Reads the whole archive.
    bool archive_unchanged() const;

private:
    int descriptor_ = -1;
    uint64_t archive_start_ = 0;
    uint64_t archive_end_ = 0;
    uint64_t archive_digest_ = 0;
    target_identity identity_{};
    file_identity opened_as_{};
    std::vector<served_document> documents_;
    // Copies of the small documents, one block.
    std::unique_ptr<unsigned char[]> copies_;
    // First index of each HTTP path, so that no lookup reads the file.
    std::unordered_map<std::string, size_t> by_path_;
};
