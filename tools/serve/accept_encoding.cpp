/*
 * Decides whether an Accept-Encoding value allows a given content coding. accepts_encoding walks
 * the comma-separated list and splits each element into a name and its parameters, and
 * element_quality reads the q value from those parameters. The last element that names the coding
 * decides. Only when no element names it does the last "*" decide.
 */
#include "accept_encoding.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The quality of one list element ("gzip;q=0.5"), 1 when none is given.
double element_quality(const char* parameters, const char* end)
{
    const char* q = parameters;
    while (q < end) {
        while (q < end && (*q == ';' || *q == ' ' || *q == '\t')) {
            ++q;
        }
        // Parameters are split on ';' with optional blanks, and the first q= found wins. It is
        // parsed by strtod, so "q=0.5" gives 0.5 and an unparsable value gives 0.
        if (end - q >= 2 && (q[0] == 'q' || q[0] == 'Q') && q[1] == '=') {
            return std::strtod(q + 2, nullptr);
        }
        while (q < end && *q != ';') {
            ++q;
        }
    }
    return 1;
}

} // namespace

bool accepts_encoding(const char* header, const char* coding)
{
    if (header == nullptr) {
        return false;
    }
    size_t coding_length = std::strlen(coding);
    bool gzip = std::strcmp(coding, "gzip") == 0;
    double named = -1;
    double any = -1;
    const char* p = header;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',') {
            ++p;
        }
        const char* end = std::strchr(p, ',');
        if (end == nullptr) {
            end = p + std::strlen(p);
        }
        const char* name_end = p;
        while (name_end < end && *name_end != ';' && *name_end != ' ' && *name_end != '\t') {
            ++name_end;
        }
        size_t name_length = static_cast<size_t>(name_end - p);
        double quality = element_quality(name_end, end);
        // Names compare without regard to case, and x-gzip counts as gzip only when the coding
        // asked for is gzip itself.
        if ((name_length == coding_length && strncasecmp(p, coding, coding_length) == 0) ||
            (gzip && name_length == 6 && strncasecmp(p, "x-gzip", 6) == 0)) {
            named = quality;
        } else if (name_length == 1 && *p == '*') {
            any = quality;
        }
        p = end;
    }
    // An element naming the coding outranks "*" whatever the order: "*;q=1, gzip;q=0" leaves named
    // at 0 and refuses. A header naming neither leaves both at -1, which also refuses.
    return named >= 0 ? named > 0 : any > 0;
}
