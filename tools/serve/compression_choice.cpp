/*
 * Holds the server's compression policy and lru_budget, a size-bounded least-recently-used set.
 * Its list orders keys from newest to oldest, and its map points each key to its list node and
 * size.
 */
#include "compression_choice.h"

#include <quillmar/archive.h>

#include "compression_gain.h"

bool compressed_on_the_fly(const char* media_type, uint64_t size, bool has_twin)
{
    return !has_twin && size >= SMALLEST_COMPRESSED && quillmar_media_type_compressible(media_type) != 0;
}

bool keep_compressed(uint64_t raw, uint64_t compressed, uint64_t budget)
{
    // Adding the overhead here means a kept entry also passes lru_budget::add, which run calls
    // with that same total.
    return twin_worth_keeping(raw, compressed, min_gain{}) && compressed + COMPRESSED_ENTRY_OVERHEAD <= budget;
}

bool lru_budget::add(size_t key, uint64_t size, std::vector<size_t>* dropped)
{
    if (size > budget_) {
        return false;
    }
    // Evicts from the oldest end until the new entry fits. With budget 1000 and used 900 by key 3
    // (600, oldest) and key 5 (300), adding 400 drops key 3 and leaves 700 used.
    while (used_ + size > budget_) {
        size_t oldest = order_.back();
        used_ -= places_.at(oldest).size;
        places_.erase(oldest);
        order_.pop_back();
        dropped->push_back(oldest);
    }
    order_.push_front(key);
    places_[key] = {order_.begin(), size};
    used_ += size;
    return true;
}

void lru_budget::use(size_t key)
{
    auto found = places_.find(key);
    if (found != places_.end()) {
        // splice relinks the existing node without copying it, so the iterator stored in places_
        // stays valid.
        order_.splice(order_.begin(), order_, found->second.in_order);
    }
}

void lru_budget::clear()
{
    order_.clear();
    places_.clear();
    used_ = 0;
}
