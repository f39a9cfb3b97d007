#include "reserved_headers.h"

#include <strings.h>

namespace {

constexpr char FRAMING[] = "the server frames its answers itself";
constexpr char DESCRIBED[] = "the server describes each document itself";
constexpr char RANGES[] = "the server answers ranges itself";
constexpr char DATED[] = "the server dates its answers itself";

struct reserved_header {
    const char* name;
    const char* reason;
};

const reserved_header RESERVED_HEADERS[] = {
    // Where an answer ends, and what becomes of the connection.
    {"Content-Length", FRAMING},
    {"Transfer-Encoding", FRAMING},
    {"Connection", FRAMING},
    {"Keep-Alive", FRAMING},
    {"Upgrade", FRAMING},
    {"Trailer", FRAMING},
    {"TE", FRAMING},
    // What the bytes are, and the validators a cache keys its copy on.
    {"Content-Type", DESCRIBED},
    {"Content-Encoding", DESCRIBED},
    {"Content-Location", DESCRIBED},
    {"ETag", DESCRIBED},
    {"Last-Modified", DESCRIBED},
    {"Vary", DESCRIBED},
    {"Content-Range", RANGES},
    {"Accept-Ranges", RANGES},
    {"Date", DATED},
};

} // namespace

const char* reserved_header_reason(const char* name)
{
    for (const reserved_header& reserved : RESERVED_HEADERS) {
        if (strcasecmp(name, reserved.name) == 0) {
            return reserved.reason;
        }
    }
    return nullptr;
}
