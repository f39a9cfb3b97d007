/*
 * Turns a request target into a decoded, normalised path and tests and encodes paths.
 * decode_request_path drops an absolute-form scheme and authority, percent-decodes up to the '?'
 * into the caller's buffer, then collapses dot and empty segments in place. path_is_hidden and
 * path_names_a_file work on such a result, and encoded_path and encoded_query percent-encode text
 * the other way.
 */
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
    // Only http and https are stripped; any other target is returned as it is and then fails the
    // leading '/' check unless it already is a path.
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

// RFC 3986's remove_dot_segments, with empty segments dropped too; the
// result is never longer than the path, so it is done in place.
static void normalise_path(char* path)
{
    // Trace: "/a//b/../c/." writes "/a", skips the empty segment, writes "/a/b", ".." cuts back to
    // "/a", writes "/a/c", and the final "." leaves "/a/c/"; memmove is safe because written never
    // passes start.
    size_t length = std::strlen(path);
    size_t read = 0;
    size_t written = 0;
    while (read < length) {
        while (read < length && path[read] == '/') {
            ++read;
        }
        size_t start = read;
        while (read < length && path[read] != '/') {
            ++read;
        }
        size_t segment = read - start;
        bool last = read == length;
        // Reached only when the path ends in '/', so a trailing slash survives: "/blog/" stays
        // apart from "/blog".
        if (segment == 0) {
            path[written++] = '/';
            break;
        }
        // A "." or ".." segment; ".." above the root stops at it, so "/../a" becomes "/a".
        if (segment <= 2 && path[start] == '.' && path[start + segment - 1] == '.') {
            if (segment == 2) {
                while (written > 0 && path[written - 1] != '/') {
                    --written;
                }
                written = written > 0 ? written - 1 : 0;
            }
            // A final dot segment still names a folder: "/a/.." becomes "/".
            if (last) {
                path[written++] = '/';
            }
            continue;
        }
        path[written++] = '/';
        std::memmove(path + written, path + start, segment);
        written += segment;
    }
    if (written == 0) {
        path[written++] = '/';
    }
    path[written] = '\0';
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
    // The query is never decoded; it stays in target for the caller.
    for (const char* p = path; *p != '\0' && *p != '?'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            return request_path::malformed;
        }
        if (c == '%') {
            int high = p[1] != '\0' ? hex_digit(p[1]) : -1;
            int low = high >= 0 && p[2] != '\0' ? hex_digit(p[2]) : -1;
            // %00 is refused because it would cut the string short, and a '%' without two hex
            // digits is malformed.
            if (high < 0 || low < 0 || (high == 0 && low == 0)) {
                return request_path::malformed;
            }
            c = static_cast<unsigned char>(high * 16 + low);
            p += 2;
        }
        // Decoding goes on after the buffer is full, so a bad byte later still makes the answer
        // malformed rather than too_long.
        if (used + 1 < out_size) {
            out[used++] = static_cast<char>(c);
        } else {
            fits = false;
        }
    }
    if (out_size > 0) {
        out[used] = '\0';
    }
    if (!fits) {
        return request_path::too_long;
    }
    // Runs on decoded bytes, so "%2e%2e" collapses like "..".
    normalise_path(out);
    return request_path::usable;
}

bool path_is_hidden(const char* path)
{
    static const char WELL_KNOWN[] = "/.well-known";
    const char* p = path;
    // "/.well-known" is passed over only as a whole segment: "/.well-knownx" and "/.well-known/.x"
    // are still hidden.
    if (std::strncmp(p, WELL_KNOWN, sizeof WELL_KNOWN - 1) == 0 &&
        (p[sizeof WELL_KNOWN - 1] == '/' || p[sizeof WELL_KNOWN - 1] == '\0')) {
        p += sizeof WELL_KNOWN - 1;
    }
    for (; *p != '\0'; ++p) {
        if (p[0] == '/' && p[1] == '.') {
            return true;
        }
    }
    return false;
}

bool path_names_a_file(const char* path)
{
    // Only the last segment counts: "/a.b/c" names no file, "/c.txt" does.
    const char* last = std::strrchr(path, '/');
    return std::strchr(last != nullptr ? last : path, '.') != nullptr;
}

static const char HEX[] = "0123456789ABCDEF";

static void append_escape(std::string* encoded, unsigned char c)
{
    *encoded += '%';
    *encoded += HEX[c >> 4];
    *encoded += HEX[c & 15];
}

std::string encoded_path(const char* path)
{
    std::string encoded;
    for (const char* p = path; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Unreserved bytes and '/' pass; everything else becomes an uppercase escape, a space
        // "%20".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("-._~/", c)) {
            encoded += static_cast<char>(c);
        } else {
            append_escape(&encoded, c);
        }
    }
    return encoded;
}

std::string encoded_query(const char* query)
{
    std::string encoded;
    for (const char* p = query; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // RFC 3986's query: unreserved, sub-delims, ":@/?" and escapes.
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    (c != '\0' && std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr) ||
                    (c == '%' && hex_digit(p[1]) >= 0 && hex_digit(p[2]) >= 0);
        // A valid existing escape such as "%41" is kept as is, while a stray '%' becomes "%25";
        // hex_digit of a '\0' fails first, so nothing is read past the end.
        if (kept) {
            encoded += static_cast<char>(c);
        } else {
            append_escape(&encoded, c);
        }
    }
    return encoded;
}
