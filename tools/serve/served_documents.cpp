/*
 * Loads a quillmar archive for lookups, from one file (the running executable for a null path) or
 * from a folder. A file open copies documents up to LARGEST_FROM_MEMORY into one buffer and leaves
 * larger ones on disk with a check per block, so read_unchanged can notice bytes that changed,
 * plus a digest of the whole archive for archive_unchanged. A folder open holds every document in
 * memory, may reuse a previous instance's bytes for files still being written, and may add a
 * live-reload script to HTML pages. Both then parse the /_headers and /_redirects rules, which
 * find refuses to serve.
 */
#include "served_documents.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <quillmar/archive.h>

#include "archive_detail.h"
#include "block_checks.h"
#include "live_reload.h"
#include "serve_platform.h"

namespace {

// Being a whole number of blocks, each chunk ends on a block boundary of the document, so checks
// computed chunk by chunk match those read_unchanged recomputes block by block.
constexpr size_t READ_CHUNK = 1 << 20;
static_assert(READ_CHUNK % CHECKED_BLOCK == 0, "a chunk holds whole blocks");

// A block read for an answer that does not start a block, or that does not
// fit its buffer whole; one per engine thread.
thread_local unsigned char scratch_block[CHECKED_BLOCK];

// Each block's check of the size bytes at position, into checks.
bool check_blocks(int descriptor, uint64_t position, uint64_t size, uint64_t* checks)
{
    // Writes one check per CHECKED_BLOCK, the last one possibly short, so checks needs room for
    // checked_blocks(size). For size READ_CHUNK + 10, the first chunk gives READ_CHUNK /
    // CHECKED_BLOCK checks and the second one check over 10 bytes. A failed read, such as on a
    // file cut short, returns false at once.
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[READ_CHUNK]);
    for (uint64_t at = 0; at < size;) {
        size_t length = size - at < READ_CHUNK ? static_cast<size_t>(size - at) : READ_CHUNK;
        if (!serve_read_at(descriptor, chunk.get(), length, position + at)) {
            return false;
        }
        for (size_t block = 0; block < length; block += CHECKED_BLOCK) {
            size_t block_size = length - block < CHECKED_BLOCK ? length - block : CHECKED_BLOCK;
            *checks++ = block_check(chunk.get() + block, block_size);
        }
        at += length;
    }
    return true;
}

// Tells a rewritten archive from an untouched one; not meant to resist
// someone who wants a collision.
bool digest_of(int descriptor, uint64_t start, uint64_t end, uint64_t* digest)
{
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[READ_CHUNK]);
    // A multiply-and-xor hash over 8-byte words, with a right shift folding high bits down.
    // READ_CHUNK is a multiple of 8, so only the final chunk can leave a tail: for 2,000,005 bytes
    // the first chunk takes 131,072 words, the second 118,928 words and then 5 single bytes.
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

} // namespace

bool identify_target(const char* path, file_identity* identity)
{
    return serve_identify_path(path, identity);
}

// Also reached after a failed open, which returns without releasing the descriptor or archive it
// set up.
served_documents::~served_documents()
{
    quillmar_close(archive_);
    if (descriptor_ >= 0) {
        serve_close_file(descriptor_);
    }
}

bool served_documents::open(const char* path, std::string* problem)
{
    // name labels the messages and is handed to the library for its own reason text.
    std::string name = path != nullptr ? path : serve_executable_path();
    std::string reason;
    descriptor_ = serve_open_target(path, &opened_as_, &reason);
    if (descriptor_ < 0) {
        *problem = name + ": cannot open: " + reason;
        return false;
    }
    identity_ = {opened_as_.device, opened_as_.inode, opened_as_.size, opened_as_.modified_seconds,
                 opened_as_.modified_nanoseconds};

    // The library checks the very file of the descriptor, whatever the path
    // names by now, and reads it without a map: a file cut short meanwhile
    // only fails the open, with the reason naming the file.
    char error[QUILLMAR_ERROR_SIZE] = "";
    if (quillmar_open_descriptor(descriptor_, name.c_str(), &archive_, error, sizeof error) != QUILLMAR_OK) {
        *problem = error;
        return false;
    }
    const quillmar_layout* layout = quillmar_archive_layout(archive_);
    archive_start_ = layout->archive_start;
    archive_end_ = layout->archive_end;
    uint32_t count = quillmar_count(archive_);
    documents_.reserve(count);
    // copied sums the sizes of documents small enough to copy, so one allocation holds them back
    // to back in header order.
    size_t copied = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const quillmar_document* stored = quillmar_document_at(archive_, i);
        documents_.push_back({stored, nullptr, stored->size, quillmar_document_position(archive_, stored), nullptr});
        copied += stored->size <= LARGEST_FROM_MEMORY ? stored->size : 0;
    }

    // At least one byte, so the buffer exists even when every document stays on disk; documents
    // whose data stays null are read from the descriptor later.
    copies_.reset(new unsigned char[copied > 0 ? copied : 1]);
    unsigned char* next = copies_.get();
    for (served_document& document : documents_) {
        if (document.size > LARGEST_FROM_MEMORY) {
            continue;
        }
        if (quillmar_document_read(archive_, document.stored, 0, next, document.size, error, sizeof error) !=
            static_cast<int64_t>(document.size)) {
            *problem = error;
            return false;
        }
        document.data = next;
        next += document.size;
    }
    // Runs after the copies, since read_rules parses only documents with a copy.
    if (!read_rules(name, problem)) {
        return false;
    }
    // Counted first and sized once, so the pointers kept in document.checks stay valid; growing
    // checks_ later could move them.
    uint64_t blocks = 0;
    for (const served_document& document : documents_) {
        blocks += document.data == nullptr ? checked_blocks(document.size) : 0;
    }
    checks_.resize(blocks);
    uint64_t* checks = checks_.data();
    for (served_document& document : documents_) {
        if (document.data != nullptr) {
            continue;
        }
        if (!check_blocks(descriptor_, document.position, document.size, checks)) {
            *problem = name + ": cut short while it was opened";
            return false;
        }
        document.checks = checks;
        checks += checked_blocks(document.size);
    }
    // Taken last, over the layout's archive_start to archive_end, so archive_unchanged can
    // recompute and compare it; it reads that whole range again.
    if (!digest_of(descriptor_, archive_start_, archive_end_, &archive_digest_)) {
        *problem = name + ": cut short while it was opened";
        return false;
    }
    return true;
}

bool served_documents::open_folder(const char* path, const served_documents* previous,
                                   const std::vector<std::string>& being_written, const std::string* live_state,
                                   std::string* problem)
{
    char error[QUILLMAR_ERROR_SIZE] = "";
    if (quillmar_open_folder(path, &archive_, error, sizeof error) != QUILLMAR_OK) {
        *problem = error;
        return false;
    }
    uint32_t count = quillmar_count(archive_);
    documents_.reserve(count);
    // held_ gets all its strings before any document points into them, since adding strings later
    // could reallocate the vector and move their bytes.
    held_.resize(count);
    withheld_.assign(count, false);
    original_.resize(count);
    scripted_.assign(count, false);
    for (uint32_t i = 0; i < count; ++i) {
        const quillmar_document* stored = quillmar_document_at(archive_, i);
        const char* http_path = stored->http_path;
        const quillmar_document* kept = previous != nullptr ? quillmar_find(previous->archive_, http_path) : nullptr;
        const served_document* before =
            previous != nullptr && previous->answered(kept)
                ? &previous->documents_[static_cast<size_t>(kept - quillmar_document_at(previous->archive_, 0))]
                : nullptr;
        // binary_search needs being_written sorted; its entries are compared with http_path less
        // its first character.
        bool writing = std::binary_search(being_written.begin(), being_written.end(), std::string(http_path + 1));
        std::string& bytes = held_[i];
        file_identity file;
        // A file that cannot be identified gets a modified time of 0.
        int64_t modified = identify_path((std::string(path) + http_path).c_str(), &file) ? file.modified_seconds : 0;
        bool read = false;
        if (!writing) {
            bytes.resize(stored->size);
            read = quillmar_document_read(archive_, stored, 0, &bytes[0], stored->size, error, sizeof error) ==
                   static_cast<int64_t>(stored->size);
        }
        // A document being written, or one that fails to read, keeps the previous instance's bytes
        // and time if it was answered there; a previous page with the script gives its original,
        // so the script is not added twice. With nothing before, the document is withheld, and
        // find and twin then return null for it.
        if (!read && before != nullptr) {
            size_t at = static_cast<size_t>(kept - quillmar_document_at(previous->archive_, 0));
            bytes = previous->scripted_[at] ? previous->original_[at]
                                            : std::string(reinterpret_cast<const char*>(before->data), before->size);
            modified = before->modified_seconds;
        } else if (!read) {
            bytes.clear();
            withheld_[i] = true;
        }
        if (live_state != nullptr && std::strcmp(quillmar_media_type(stored), "text/html") == 0) {
            original_[i] = bytes;
            scripted_[i] = true;
            bytes = with_live_reload(original_[i], *live_state);
        }
        // The document points into held_[i], so those bytes must not change afterwards; the size
        // is narrowed to 32 bits.
        served_document document{stored, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<uint32_t>(bytes.size()), 0, nullptr};
        document.modified_seconds = modified;
        documents_.push_back(document);
    }
    return read_rules(path, problem);
}

std::vector<std::string> served_documents::folder_problems() const
{
    std::vector<std::string> lines;
    uint32_t count = quillmar_folder_problem_count(archive_);
    for (uint32_t i = 0; i < count; ++i) {
        lines.push_back(quillmar_folder_problem(archive_, i));
    }
    return lines;
}

bool served_documents::answered(const quillmar_document* found) const
{
    // An archive from open leaves withheld_ empty, so every document it finds is answered.
    return found != nullptr &&
           (withheld_.empty() || !withheld_[static_cast<size_t>(found - quillmar_document_at(archive_, 0))]);
}

// A rules file is within the size of the documents copied at open, or over
// the parser's limit.
static_assert(SITE_RULES_MAX_FILE_BYTES <= LARGEST_FROM_MEMORY, "a rules file that can be read has a copy");

bool served_documents::read_rules(const std::string& name, std::string* problem)
{
    // Either file may be absent or withheld and is then skipped; each parsed file adds to rules_,
    // and the first failure ends the open with name prefixed.
    for (const char* path : {"/_headers", "/_redirects"}) {
        const quillmar_document* stored = quillmar_find(archive_, path);
        if (!answered(stored)) {
            continue;
        }
        const served_document& document = documents_[static_cast<size_t>(stored - quillmar_document_at(archive_, 0))];
        std::string error;
        bool read;
        // A file over the parser's limit, or without a copy, is reported by its size instead of
        // parsed.
        if (document.data == nullptr || document.size > SITE_RULES_MAX_FILE_BYTES) {
            error = site_rules_size_error(path, document.size);
            read = false;
        } else {
            std::string_view text(reinterpret_cast<const char*>(document.data), document.size);
            read = std::strcmp(path, "/_headers") == 0 ? parse_site_headers(text, &rules_.headers, &error)
                                  : parse_site_redirects(text, &rules_.redirects, &error);
        }
        if (!read) {
            *problem = name + ": " + error;
            return false;
        }
    }
    return true;
}

const served_document* served_documents::find(const char* http_path) const
{
    // The rules files themselves are never served.
    if (site_rules_file(http_path)) {
        return nullptr;
    }
    // The library keeps its documents in one array in header order, the
    // order of documents_.
    const quillmar_document* found = quillmar_find(archive_, http_path);
    return !answered(found) ? nullptr : &documents_[static_cast<size_t>(found - quillmar_document_at(archive_, 0))];
}

const served_document* served_documents::twin(const served_document& original, const char* coding) const
{
    if (!scripted_.empty() && scripted_[static_cast<size_t>(original.stored - quillmar_document_at(archive_, 0))]) {
        return nullptr; // a page with the script: its twins lack it
    }
    const quillmar_document* found = quillmar_find_twin(archive_, original.stored, coding);
    return !answered(found) ? nullptr : &documents_[static_cast<size_t>(found - quillmar_document_at(archive_, 0))];
}

bool served_documents::digest(const served_document& document, unsigned char digest[32], std::string* problem) const
{
    // A copied document is hashed from memory through a quillmar_document built over the copy; for
    // a folder page with the script that hashes the served bytes, script included. One left on
    // disk is read and hashed by the library, which can fail.
    if (document.data != nullptr) {
        const quillmar_document copy{document.stored->http_path, document.stored->content_type, document.data,
                                     document.size};
        quillmar_document_sha256(&copy, digest);
        return true;
    }
    char error[QUILLMAR_ERROR_SIZE] = "";
    if (!quillmar_document_read_sha256(archive_, document.stored, digest, error, sizeof error)) {
        *problem = error;
        return false;
    }
    return true;
}

bool served_documents::archive_unchanged() const
{
    uint64_t digest = 0;
    // Rereads the whole range, so its cost grows with the archive; a failed read counts as
    // changed.
    return digest_of(descriptor_, archive_start_, archive_end_, &digest) && digest == archive_digest_;
}

size_t served_documents::read_unchanged(const served_document& document, uint64_t offset, unsigned char* out,
                                        size_t most) const
{
    // The check index below takes plan.start as a block boundary. Reads go straight into out when
    // the plan allows, otherwise into this thread's scratch block, from which plan.give bytes at
    // plan.skip are copied.
    block_read plan = plan_block_read(offset, most, document.size);
    unsigned char* into = plan.direct ? out : scratch_block;
    if (!serve_read_at(descriptor_, into, plan.length, document.position + plan.start)) {
        return 0;
    }
    // Summed after the read: a rewrite that lands while it runs shows.
    const uint64_t* check = document.checks + plan.start / CHECKED_BLOCK;
    // Each block read, a short last one included, must match its check from open; a mismatch or
    // failed read returns 0, though a direct read has already written into out.
    for (size_t block = 0; block < plan.length; block += CHECKED_BLOCK, ++check) {
        size_t block_size = plan.length - block < CHECKED_BLOCK ? plan.length - block : CHECKED_BLOCK;
        if (block_check(into + block, block_size) != *check) {
            return 0;
        }
    }
    if (!plan.direct) {
        std::memcpy(out, scratch_block + plan.skip, plan.give);
    }
    return plan.give;
}
