/* The type a document is served with. The linker stores a type only for the
   extensions of its own table, matched exactly, and "unknown" for the rest;
   here the same table is matched without regard to case, then the common
   web types, so every server on the library answers alike. */

#include <quillmar/archive.h>

#include <string.h>

typedef struct extension_type {
    const char* extension; /* with its dot */
    const char* type;
} extension_type;

static const extension_type LINKER_TYPES[] = {
#define QUILLMAR_MIME_ROW(extension, type) {extension, type},
#include <quillmar/media_types.inc>
#undef QUILLMAR_MIME_ROW
};

/* Text types name UTF-8, which is what a site's files are today. */
static const extension_type WEB_TYPES[] = {
    {".avif", "image/avif"},
    {".csv", "text/csv; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".json", "application/json; charset=utf-8"},
    {".map", "application/json; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
};

static const char FALLBACK_TYPE[] = "application/octet-stream";

/* A stored type that could not go out as a header value as it is (empty,
   or with control or non-ASCII bytes from a damaged or hostile archive) is
   treated as no type at all. */
static int sendable(const char* text)
{
    if (*text == '\0') {
        return 0;
    }
    for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; ++p) {
        if (*p < 0x20 || *p >= 0x7f) {
            return 0;
        }
    }
    return 1;
}

static int same_ignoring_case(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        unsigned char x = (unsigned char)*a;
        unsigned char y = (unsigned char)*b;
        x = x >= 'A' && x <= 'Z' ? (unsigned char)(x + ('a' - 'A')) : x;
        y = y >= 'A' && y <= 'Z' ? (unsigned char)(y + ('a' - 'A')) : y;
        if (x != y) {
            return 0;
        }
        if (x == '\0') {
            return 1;
        }
    }
}

static const char* find_type(const extension_type* rows, size_t count, const char* extension)
{
    for (size_t i = 0; i < count; ++i) {
        if (same_ignoring_case(rows[i].extension, extension)) {
            return rows[i].type;
        }
    }
    return NULL;
}

const char* quillmar_media_type(const quillmar_document* document)
{
    if (strcmp(document->content_type, "unknown") != 0 && sendable(document->content_type)) {
        return document->content_type;
    }
    /* The extension of the last path segment, from its last dot; a name
       that begins with its only dot (".htaccess") has none. */
    const char* name = strrchr(document->http_path, '/');
    name = name == NULL ? document->http_path : name + 1;
    const char* extension = strrchr(name, '.');
    if (extension == NULL || extension == name) {
        return FALLBACK_TYPE;
    }
    const char* type = find_type(LINKER_TYPES, sizeof LINKER_TYPES / sizeof LINKER_TYPES[0], extension);
    if (type == NULL) {
        type = find_type(WEB_TYPES, sizeof WEB_TYPES / sizeof WEB_TYPES[0], extension);
    }
    return type != NULL ? type : FALLBACK_TYPE;
}

/* Types whose bytes a general compressor shrinks: text, markup, scripts,
   data and uncompressed fonts and bitmaps. Compressed images, video,
   archives and woff/woff2 (already compressed inside) are left out. */
static const char* const COMPRESSIBLE_TYPES[] = {
    "application/javascript",
    "application/x-javascript",
    "application/ecmascript",
    "application/json",
    "application/xml",
    "application/xhtml+xml",
    "application/wasm",
    "application/x-font-ttf",
    "application/vnd.ms-fontobject",
    "font/ttf",
    "font/otf",
    "font/sfnt",
    "font/collection",
    "image/svg+xml",
    "image/bmp",
    "image/x-icon",
    "image/vnd.microsoft.icon",
};

/* The length of the type's essence: up to its parameters, without the
   spaces before them. */
static size_t essence_length(const char* type)
{
    size_t length = strcspn(type, ";");
    while (length > 0 && (type[length - 1] == ' ' || type[length - 1] == '\t')) {
        --length;
    }
    return length;
}

static int equal_ignoring_case(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        unsigned char x = (unsigned char)a[i];
        unsigned char y = (unsigned char)b[i];
        x = x >= 'A' && x <= 'Z' ? (unsigned char)(x + ('a' - 'A')) : x;
        y = y >= 'A' && y <= 'Z' ? (unsigned char)(y + ('a' - 'A')) : y;
        if (x != y) {
            return 0;
        }
    }
    return 1;
}

int quillmar_media_type_compressible(const char* media_type)
{
    if (media_type == NULL) {
        return 0;
    }
    size_t length = essence_length(media_type);
    if (length > 5 && equal_ignoring_case(media_type, "text/", 5)) {
        return 1;
    }
    /* Structured syntaxes: application/manifest+json, application/rss+xml, ... */
    const char* slash = memchr(media_type, '/', length);
    if (slash != NULL && length >= 5 &&
        (equal_ignoring_case(media_type + length - 5, "+json", 5) ||
         equal_ignoring_case(media_type + length - 4, "+xml", 4)) &&
        (size_t)(slash - media_type) + 1 < length - 4) {
        return 1;
    }
    for (size_t i = 0; i < sizeof COMPRESSIBLE_TYPES / sizeof COMPRESSIBLE_TYPES[0]; ++i) {
        if (strlen(COMPRESSIBLE_TYPES[i]) == length && equal_ignoring_case(media_type, COMPRESSIBLE_TYPES[i], length)) {
            return 1;
        }
    }
    return 0;
}
