/*
 * Chooses the Content-Type for a document. served_media_type keeps the stored type when it can go
 * out as is; otherwise it asks media_type_for_extension, which scans a fixed table for the
 * extension of the path's last segment, ignoring case, and then falls back on
 * application/octet-stream.
 */
#include "media_type.h"

#include <cstring>
#include <strings.h>

namespace {

struct extension_type {
    const char* extension;
    const char* type;
};

const extension_type EXTENSION_TYPES[] = {
    {"avif", "image/avif"},
    {"csv", "text/csv; charset=utf-8"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp4", "video/mp4"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
};

const char* const FALLBACK_TYPE = "application/octet-stream";

// Rejects an empty text and any byte below space, DEL, or any byte above ASCII, tab included, so a
// stored type can never break the header it goes into.
bool sendable_as_header_value(const char* text)
{
    if (*text == '\0') {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

const char* media_type_for_extension(const char* http_path)
{
    const char* name = std::strrchr(http_path, '/');
    name = name == nullptr ? http_path : name + 1;
    const char* dot = std::strrchr(name, '.');
    // A leading dot is a hidden name, not an extension: "/a/.env" gets null, and so does "/a.b/c",
    // whose last segment has no dot at all.
    if (dot == nullptr || dot == name) {
        return nullptr;
    }
    for (const extension_type& row : EXTENSION_TYPES) {
        if (strcasecmp(dot + 1, row.extension) == 0) {
            return row.type;
        }
    }
    return nullptr;
}

const char* served_media_type(const char* stored_type, const char* http_path)
{
    // "unknown" is the one stored word replaced even though it is a sendable value; anything else
    // sendable is trusted over the extension.
    if (std::strcmp(stored_type, "unknown") != 0 && sendable_as_header_value(stored_type)) {
        return stored_type;
    }
    const char* guessed = media_type_for_extension(http_path);
    return guessed != nullptr ? guessed : FALLBACK_TYPE;
}
