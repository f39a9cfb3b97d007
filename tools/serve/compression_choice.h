#pragma once

// What the server decides about the answers it compresses itself, for an
// archive made without twins: which documents, which results it keeps, and
// which of them its memory budget holds. No threads and no compressor here.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

// Documents shorter than this go out as stored: a gzip header and trailer
// take 18 bytes, and a cache entry costs more than the bytes saved.
constexpr uint64_t SMALLEST_COMPRESSED = 1024;
// What an entry holds besides its compressed bytes (its record, its tag, its
// place in the order of use), counted against the budget too.
constexpr uint64_t COMPRESSED_ENTRY_OVERHEAD = 256;

// Whether a document of this media type and size that has no twin in the
// archive goes out compressed by the server: a compressible type
// (quillmar_media_type_compressible) of at least SMALLEST_COMPRESSED bytes.
// Twins in the archive always win, so a document with any twin never does.
bool compressed_on_the_fly(const char* media_type, uint64_t size, bool has_twin);

// Whether the gzip bytes of a document are kept: they save what a twin must
// (twin_worth_keeping's default, 10% and 64 bytes), and their entry fits the
// budget on its own.
bool keep_compressed(uint64_t raw, uint64_t compressed, uint64_t budget);

// The entries a cache of `budget` bytes holds: the most recently used ones,
// as many as fit. Keys are whatever the cache numbers its entries by.
class lru_budget {
public:
    explicit lru_budget(uint64_t budget) : budget_(budget) {}

    // Adds key (not held yet) of size bytes as the most recently used, and
    // drops the least recently used ones until the rest fit; those dropped
    // are appended to dropped. False, and nothing changed, when size alone
    // is over the budget.
    bool add(size_t key, uint64_t size, std::vector<size_t>* dropped);
    // Marks a held key as the most recently used.
    void use(size_t key);
    bool holds(size_t key) const { return places_.count(key) != 0; }
    void clear();
    uint64_t used() const { return used_; }
    uint64_t budget() const { return budget_; }

private:
    struct place {
        std::list<size_t>::iterator in_order;
        uint64_t size;
    };
    uint64_t budget_;
    uint64_t used_ = 0;
    std::list<size_t> order_; // most recently used first
    std::unordered_map<size_t, place> places_;
};
