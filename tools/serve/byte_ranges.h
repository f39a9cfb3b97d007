#pragma once

// What a Range header asks of a document of a given size.

#include <cstdint>

enum class range_answer {
    whole,         // 200: no Range, one that must be ignored, or several parts
    part,          // 206 with the bytes of range
    unsatisfiable, // 416: every range lies past the end
};

struct range_decision {
    range_answer answer;
    uint64_t first;  // for part
    uint64_t length; // for part; at least 1
};

// Ranges in other units than bytes, or malformed ones, are ignored. Ranges
// that overlap or touch are merged; when more than one part is left, the
// answer is the whole document: correct for every client, and it keeps a
// request from multiplying the bytes it costs, as overlapping parts sent
// one by one would. A header with more ranges than a client could
// reasonably mean is ignored too, so that it costs no work.
range_decision decide_range(const char* header, uint64_t size);
