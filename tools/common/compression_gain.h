#pragma once

// When compressed bytes are worth sending instead of the original: one
// threshold for the twins quillmar-prepare writes and the answers
// quillmar-serve compresses itself.

#include <cstdint>

// Compressed bytes are kept when they save at least `percent` percent of the
// original and at least `bytes` bytes.
struct min_gain {
    unsigned percent = 10;
    uint64_t bytes = 64;
};

// Whether `compressed` bytes are worth sending instead of `raw` bytes.
bool twin_worth_keeping(uint64_t raw, uint64_t compressed, const min_gain& gain);
