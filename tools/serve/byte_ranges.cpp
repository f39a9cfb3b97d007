/*
 * Turns a Range header into at most one span to send. Each spec is clipped to the document and
 * kept when any of it lies inside; the kept spans are then sorted and merged. Unreadable syntax,
 * too many specs, or spans that stay apart after merging all give the whole document. Readable
 * specs that all lie past the end give unsatisfiable.
 */
#include "byte_ranges.h"

#include <algorithm>
#include <cstddef>
#include <strings.h>

#include "http_text.h"

namespace {

// Bounds the fixed span array in decide_range; a header with more specs than this is ignored as a
// whole.
constexpr size_t MOST_RANGES = 64;
// Positions beyond this are taken as beyond any document.
constexpr uint64_t LARGEST_POSITION = UINT64_MAX / 16;

struct span {
    uint64_t first;
    uint64_t last; // inclusive
};

// Digits at p; false when there are none. Huge values saturate.
bool read_number(const char** p, uint64_t* value)
{
    const char* start = *p;
    uint64_t result = 0;
    while (**p >= '0' && **p <= '9') {
        // Once result passes LARGEST_POSITION, later digits are consumed without multiplying, so
        // the value never overflows. It ends capped at LARGEST_POSITION + 1.
        if (result <= LARGEST_POSITION) {
            result = result * 10 + static_cast<uint64_t>(**p - '0');
        }
        ++*p;
    }
    *value = std::min(result, LARGEST_POSITION + 1);
    return *p != start;
}

range_decision whole()
{
    return {range_answer::whole, 0, 0};
}

} // namespace

range_decision decide_range(const char* header, uint64_t size)
{
    if (header == nullptr) {
        return whole();
    }
    const char* p = skip_space(header);
    if (strncasecmp(p, "bytes", 5) != 0) {
        return whole();
    }
    p = skip_space(p + 5);
    if (*p != '=') {
        return whole();
    }
    ++p;

    span satisfiable[MOST_RANGES];
    size_t kept = 0;
    size_t seen = 0;
    for (;;) {
        p = skip_space(p);
        if (*p == ',') {
            // Empty list elements are allowed.
            ++p;
            continue;
        }
        if (*p == '\0') {
            break;
        }
        // seen counts real specs and skips empty elements. It is checked before anything is
        // stored, so kept can never exceed MOST_RANGES.
        if (++seen > MOST_RANGES) {
            return whole();
        }
        uint64_t first = 0;
        uint64_t last = 0;
        if (*p == '-') {
            ++p;
            uint64_t suffix = 0;
            if (!read_number(&p, &suffix)) {
                return whole();
            }
            // "-500" on a 1200-byte document gives 700..1199, and a suffix of at least the size
            // gives the whole document. "-0", or any suffix on an empty document, keeps nothing
            // but is still a valid spec.
            if (suffix > 0 && size > 0) {
                first = suffix >= size ? 0 : size - suffix;
                satisfiable[kept++] = {first, size - 1};
            }
        } else {
            if (!read_number(&p, &first) || *p != '-') {
                return whole();
            }
            ++p;
            bool open_ended = !read_number(&p, &last);
            if (!open_ended && last < first) {
                return whole();
            }
            // A first position past the end drops the spec without error. An open end, or a last
            // past the end, is clipped to size - 1, so "100-" on 300 bytes gives 100..299.
            if (first < size) {
                satisfiable[kept++] = {first, open_ended || last >= size ? size - 1 : last};
            }
        }
        p = skip_space(p);
        // Anything after a spec other than a comma or the end, such as "0-5x", makes the header
        // ignored.
        if (*p != ',' && *p != '\0') {
            return whole();
        }
    }
    if (seen == 0) {
        return whole();
    }
    // Reached when every spec parsed but none reaches into the document, which includes any range
    // on an empty document.
    if (kept == 0) {
        return {range_answer::unsatisfiable, 0, 0};
    }
    std::sort(satisfiable, satisfiable + kept, [](const span& a, const span& b) { return a.first < b.first; });
    span merged = satisfiable[0];
    for (size_t i = 1; i < kept; ++i) {
        // Touching spans merge, so 0-99 and 100-199 become 0-199. A gap, as between 0-99 and
        // 101-199, means two parts, and the whole document is sent instead.
        if (satisfiable[i].first > merged.last + 1) {
            return whole();
        }
        merged.last = std::max(merged.last, satisfiable[i].last);
    }
    return {range_answer::part, merged.first, merged.last - merged.first + 1};
}
