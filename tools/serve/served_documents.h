#pragma once

// The documents the server answers with: the last archive of the target (or
// of the running executable), opened by the archive library without a map
// on a descriptor of that same file, and kept open as the one index and
// reader of the documents for as long as they are served.
//
// The file may change under a running server, so no byte of it is ever
// mapped: small documents are copied once at open (quillmar_document_read),
// larger ones go out from the descriptor at the position the library tells
// through read_unchanged, which hands out only bytes that are as they were
// at open: a file cut short or rewritten in place ends the answer short.
// Nothing changes after open, so any number of threads may read at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <quillmar/archive.h>

#include "file_identity.h"
#include "site_rule_answers.h"
#include "validators.h"

// Documents up to this size are copied into memory at open and go out in the
// same write as the header; larger ones are sent from the descriptor.
constexpr uint32_t LARGEST_FROM_MEMORY = 64 * 1024;

struct served_document {
    const quillmar_document* stored; // the library's: path, type and size, as long as the archive is open
    const unsigned char* data; // the copy, for documents up to LARGEST_FROM_MEMORY; null for larger ones
    uint32_t size;
    uint64_t position;         // in the target file
    const uint64_t* checks = nullptr; // for larger ones: each block's block_check at open
    // A folder's document: its file's modification time; -1 for an
    // archive's, whose documents carry the archive file's.
    int64_t modified_seconds = -1;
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

    // Opens and checks path, or the running executable when path is null,
    // and reads the site's rules files. False with the library's one-line
    // reason in problem, or the file's name and the parser's
    // "_redirects:LINE: what" for a rules file it cannot take. A file that
    // shrinks while it is opened gives a reason, never a fault.
    bool open(const char* path, std::string* problem);

    // Opens the folder at path as quillmar-link would link it
    // (quillmar_open_folder) and copies every document into memory, so that
    // what is served stays as it was however the folder changes. The files
    // named in being_written ("css/site.css", below the folder) keep the
    // bytes they have in previous, or are not answered at all when previous
    // has none; so does a file whose read fails because it changed since
    // the walk, until its next change. With a live_state, each text/html
    // document carries the live-reload script for that state, and has no
    // twins (they would lack it). False with a reason as open gives.
    bool open_folder(const char* path, const served_documents* previous, const std::vector<std::string>& being_written,
                     const std::string* live_state, std::string* problem);
    // What quillmar-link would refuse in the folder, one line each; none for
    // an archive.
    std::vector<std::string> folder_problems() const;

    const std::vector<served_document>& all() const { return documents_; }
    // The first document with this HTTP path, in header order (the
    // library's lookup); null if none, and for the rules files, which are
    // read as rules and never answered.
    const served_document* find(const char* http_path) const;
    // The document's compressed twin in coding ("br", "gzip"), as the
    // library finds it; null if none.
    const served_document* twin(const served_document& original, const char* coding) const;

    // The SHA-256 digest of the bytes the document goes out with: its copy
    // when it has one, else read through the library. False with the
    // library's reason when the file no longer holds them all.
    bool digest(const served_document& document, unsigned char digest[32], std::string* problem) const;

    // Up to most bytes (at least one) of a document without a copy, from
    // offset (below its size) on, into out: the number handed out, each byte
    // as the file held it at open; 0 when the file no longer holds them.
    size_t read_unchanged(const served_document& document, uint64_t offset, unsigned char* out, size_t most) const;

    // The site's _headers and _redirects, as read at open.
    const site_rules& rules() const { return rules_; }

    // A descriptor of the file, for the answers to duplicate.
    int descriptor() const { return descriptor_; }
    const target_identity& identity() const { return identity_; }
    // The identity the file had when it was opened.
    const file_identity& opened_as() const { return opened_as_; }

    // Whether the archive's bytes are still in the file as they were at
    // open: it still reaches the archive's end, and the archive's bytes read
    // again give the same digest. Reads the whole archive.
    bool archive_unchanged() const;

private:
    bool read_rules(const std::string& name, std::string* problem);
    bool answered(const quillmar_document* found) const;

    int descriptor_ = -1;
    quillmar_archive* archive_ = nullptr;
    uint64_t archive_start_ = 0;
    uint64_t archive_end_ = 0;
    uint64_t archive_digest_ = 0;
    target_identity identity_{};
    file_identity opened_as_{};
    std::vector<served_document> documents_;
    site_rules rules_;
    // Copies of the small documents, one block.
    std::unique_ptr<unsigned char[]> copies_;
    // The block checks of the larger ones, each document's in a row.
    std::vector<uint64_t> checks_;
    // A folder's: each document's bytes, and which are not answered (a file
    // being written that the previous site did not hold).
    std::vector<std::string> held_;
    std::vector<bool> withheld_;
    // The bytes of a page held with the live-reload script, as its file has
    // them (scripted_); empty for the others.
    std::vector<std::string> original_;
    std::vector<bool> scripted_;
};
