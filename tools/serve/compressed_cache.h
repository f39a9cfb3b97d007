#pragma once

// The gzip answers the server makes itself for documents the archive holds
// no twin for: made once, by one thread of their own, one document at a
// time, when a client that takes gzip first asks for it (until then the
// document goes out as stored), and kept within a memory budget, least
// recently used first out.
//
// Entries belong to one opened archive: serve() names it, and drops
// whatever the archive before had, so that no answer of a new archive ever
// carries the old one's bytes. A large document is read through the checked
// reader (served_documents::read_unchanged), so a file rewritten in place
// never has its torn bytes compressed. Safe from several threads at once.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compression_choice.h"
#include "served_documents.h"

// A document in gzip, with its own tag.
struct compressed_document {
    std::vector<unsigned char> bytes;
    // The original's record with the gzip bytes as its copy: it goes out as
    // any document with a copy does.
    served_document form{};
    // The SHA-256 digest of the gzip bytes, as every tag is.
    std::string tag;
};

class compressed_cache {
public:
    // budget: the bytes the entries may hold together.
    explicit compressed_cache(uint64_t budget) : held_(budget) {}
    ~compressed_cache() { stop(); }
    compressed_cache(const compressed_cache&) = delete;
    compressed_cache& operator=(const compressed_cache&) = delete;

    // Starts the thread that compresses. False with a reason when it cannot.
    bool start(std::string* problem);
    // Ends the thread, after the document it is compressing, if any.
    void stop();

    // Entries belong to documents from now on (none when it is null);
    // everything else is dropped, queued documents included.
    void serve(const std::shared_ptr<const served_documents>& documents);

    // The gzip form of document (one of documents) when it is made and
    // kept; else null, and the document is queued unless it is already, was
    // found not worth keeping, is larger than the whole budget, or documents
    // are no longer the ones served.
    std::shared_ptr<const compressed_document> find(const std::shared_ptr<const served_documents>& documents,
                                                    const served_document& document);

private:
    void run();
    // Drops every entry and queued document; under mutex_.
    void forget();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread worker_;
    bool stopping_ = false;
    std::weak_ptr<const served_documents> current_;
    lru_budget held_;
    // By the document's place in current_'s list. Null: made, but not worth
    // keeping; remembered so that it is not made again.
    std::unordered_map<size_t, std::shared_ptr<const compressed_document>> entries_;
    std::deque<size_t> queue_;
    std::unordered_set<size_t> waiting_; // queued, or being compressed
};
