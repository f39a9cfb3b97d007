#include "request_path.h"

#include <cstring>
#include <strings.h>

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// An absolute-form target names the host too; only its path picks the
// document. "http://host" with no path at all is the root.
static const char* skip_scheme_and_authority(const char* target)
{
    static const char* const schemes[] = {"http://", "https://"};
    for (const char* scheme : schemes) {
        size_t length = std::strlen(scheme);
        if (strncasecmp(target, scheme, length) == 0) {
            const char* path = target + length;
            while (*path != '\0' && *path != '/' && *path != '?') {
                ++path;
            }
            return *path == '/' ? path : nullptr;
        }
    }
    return target;
}

request_path decode_request_path(const char* target, char* out, size_t out_size)
{
    const char* path = skip_scheme_and_authority(target);
    if (path == nullptr) {
        // "http://host" or "http://host?q": the root, as if "/" had been sent.
        path = "/";
    }
    if (path[0] != '/') {
        return request_path::malformed;
    }
    size_t used = 0;
    bool fits = true;
    for (const char* p = path; *p != '\0' && *p != '?'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            return request_path::malformed;
        }
        if (c == '%') {
            int high = p[1] != '\0' ? hex_digit(p[1]) : -1;
            int low = high >= 0 && p[2] != '\0' ? hex_digit(p[2]) : -1;
            if (high < 0 || low < 0 || (high == 0 && low == 0)) {
                return request_path::malformed;
            }
            c = static_cast<unsigned char>(high * 16 + low);
            p += 2;
        }
        if (used + 1 < out_size) {
            out[used++] = static_cast<char>(c);
        } else {
            fits = false;
        }
    }
    if (out_size > 0) {
        out[used] = '\0';
    }
    return fits ? request_path::usable : request_path::too_long;
}
