/*
 * Sums document blocks so that a later read can be compared with the sum taken at open, and plans
 * reads so that only whole blocks are ever read and checked. block_check spreads 32-byte strides
 * over four lanes, feeds the tail bytes into the first lane, then folds the size and all lanes
 * into one value. plan_block_read maps a wanted offset and byte count onto block boundaries.
 */
#include "block_checks.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr uint64_t PRIME = 0x100000001b3ULL;

uint64_t mix(uint64_t state, uint64_t word)
{
    // XOR the word in, multiply by the prime, then fold the high bits down so that later
    // multiplications depend on them.
    state = (state ^ word) * PRIME;
    return state ^ (state >> 29);
}

} // namespace

uint64_t block_check(const unsigned char* bytes, size_t size)
{
    // Four independent lanes, each in a register, keep the multiplier busy:
    // every byte an answer sends is summed again.
    uint64_t a = 0xcbf29ce484222325ULL;
    uint64_t b = 0x84222325cbf29ce4ULL;
    uint64_t c = 0x9e3779b97f4a7c15ULL;
    uint64_t d = 0x7f4a7c159e3779b9ULL;
    size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        uint64_t words[4];
        std::memcpy(words, bytes + at, sizeof words);
        a = mix(a, words[0]);
        b = mix(b, words[1]);
        c = mix(c, words[2]);
        d = mix(d, words[3]);
    }
    // Bytes after the last full 32-byte stride go one at a time into lane a, each widened to a
    // word.
    for (; at < size; ++at) {
        a = mix(a, bytes[at]);
    }
    // Seeding with size keeps two inputs of different length apart even when their lanes end up
    // equal.
    uint64_t sum = size;
    for (uint64_t lane : {a, b, c, d}) {
        sum = mix(sum, lane);
    }
    return sum;
}

block_read plan_block_read(uint64_t offset, size_t most, uint64_t size)
{
    block_read plan;
    plan.start = offset / CHECKED_BLOCK * CHECKED_BLOCK;
    uint64_t left = size - plan.start;
    size_t block = left < CHECKED_BLOCK ? static_cast<size_t>(left) : CHECKED_BLOCK;
    if (offset == plan.start && most >= block) {
        // As many whole blocks as fit, the short last one included.
        uint64_t fits = most < left ? most / CHECKED_BLOCK * CHECKED_BLOCK : left;
        plan.length = static_cast<size_t>(fits);
        plan.direct = true;
        plan.give = plan.length;
        return plan;
    }
    plan.length = block;
    // Otherwise exactly one block goes to scratch. For example, offset 20000 gives start 16384 and
    // skip 3616, and give is capped by both most and what remains of that block.
    plan.skip = static_cast<size_t>(offset - plan.start);
    size_t rest = block - plan.skip;
    plan.give = most < rest ? most : rest;
    return plan;
}
