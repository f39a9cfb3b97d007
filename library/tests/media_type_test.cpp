// The type a document is served with: its stored type, or a guess from its
// path's extension when the linker stored none.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <quillmar/archive.h>


namespace {

// Builds a document on the stack with only a path and a stored type, empty data and size 0, so the
// type is tested without any archive.
const char* media_type(const char* stored, const char* http_path)
{
    const quillmar_document document{http_path, stored, "", 0};
    return quillmar_media_type(&document);
}

// The stored type is served unless it is unknown, empty, or holds a control or non-ASCII byte.
// Otherwise the extension of the path's last segment is looked up without regard to case. So
// /archive.tar.gz looks up gz, which has no row, and /dir.svg/file has no extension at all.
TEST(media_type, StoredTypesWinAndUnknownOnesComeFromTheExtension)
{
    struct row {
        const char* stored;
        const char* path;
        const char* served;
    };
    const std::vector<row> rows = {
        {"text/html", "/a.svg", "text/html"},
        {"image/gif", "/logo.gif", "image/gif"},
        // The linker's own extensions in another case.
        {"unknown", "/INDEX.HTML", "text/html"},
        {"unknown", "/page.Htm", "text/html"},
        {"unknown", "/css/SITE.CSS", "text/css"},
        {"unknown", "/APP.JS", "text/javascript"},
        {"unknown", "/img/icon.svg", "image/svg+xml"},
        {"unknown", "/x.PNG", "image/png"},
        {"unknown", "/x.jpg", "image/jpeg"},
        {"unknown", "/x.jpeg", "image/jpeg"},
        {"unknown", "/x.webp", "image/webp"},
        {"unknown", "/x.avif", "image/avif"},
        {"unknown", "/favicon.ico", "image/vnd.microsoft.icon"},
        {"unknown", "/data.json", "application/json; charset=utf-8"},
        {"unknown", "/app.mjs", "text/javascript; charset=utf-8"},
        {"unknown", "/app.wasm", "application/wasm"},
        {"unknown", "/f.woff", "font/woff"},
        {"unknown", "/f.woff2", "font/woff2"},
        {"unknown", "/f.ttf", "font/ttf"},
        {"unknown", "/f.otf", "font/otf"},
        {"unknown", "/notes.txt", "text/plain; charset=utf-8"},
        {"unknown", "/doc.pdf", "application/pdf"},
        {"unknown", "/app.js.map", "application/json; charset=utf-8"},
        {"unknown", "/v.mp4", "video/mp4"},
        {"unknown", "/v.webm", "video/webm"},
        {"unknown", "/t.csv", "text/csv; charset=utf-8"},
        {"unknown", "/README.md", "text/markdown; charset=utf-8"},
        {"unknown", "/archive.tar.gz", "application/octet-stream"},
        {"unknown", "/noextension", "application/octet-stream"},
        {"unknown", "/.svg", "application/octet-stream"},
        {"unknown", "/dir.svg/file", "application/octet-stream"},
        {"unknown", "/x.svgz", "application/octet-stream"},
        {"unknown", "/name.", "application/octet-stream"},
        // Stored types that cannot go out as a header value count as none.
        {"", "/x.png", "image/png"},
        {"bad\x01type", "/x.png", "image/png"},
        {"caf\xc3\xa9", "/x", "application/octet-stream"},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(std::string(case_.stored) + " " + case_.path);
        EXPECT_STREQ(media_type(case_.stored, case_.path), case_.served);
    }
}

TEST(media_type, GuessesEveryTypeTheLinkerStores)
{
    // The guess and the linker read one table, the format's: every row the
    // linker matches exactly is guessed in upper case too.
    struct stored_row {
        const char* extension;
        const char* type;
    };
    // Each QUILLMAR_MIME_ROW in media_types.inc expands to one {extension, type} initializer, and
    // the macro is undefined right after. The extensions are appended straight to /FILE, so each
    // must begin with its dot.
    const stored_row rows[] = {
#define QUILLMAR_MIME_ROW(extension, type) {extension, type},
#include <quillmar/media_types.inc>
#undef QUILLMAR_MIME_ROW
    };
    for (const stored_row& row : rows) {
        // The whole path is upper-cased; for example, a row for .html is tried as /FILE.HTML.
        std::string upper = std::string("/FILE") + row.extension;
        for (char& c : upper) {
            // toupper gets the char as unsigned char, since passing a negative value other than
            // EOF is undefined.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_STREQ(media_type("unknown", upper.c_str()), row.type) << upper;
    }
}

// Text types, scripts, JSON and XML, SVG, WebAssembly, TrueType and OpenType fonts, BMP and ICO
// are compressible. Formats already compressed, such as PNG, JPEG, WOFF, PDF, video and gzip, are
// not.
TEST(media_type, CompressibleTypesAreTextScriptsDataAndUncompressedFonts)
{
    struct row {
        const char* path;
        int compressible;
    };
    // Through the guess, so the table and the guess cannot drift apart.
    const std::vector<row> rows = {
        {"/index.html", 1}, {"/a.htm", 1},  {"/app.js", 1},    {"/app.mjs", 1},  {"/site.css", 1},
        {"/feed.xml", 1},   {"/d.json", 1}, {"/x.js.map", 1},  {"/logo.svg", 1}, {"/app.wasm", 1},
        {"/f.ttf", 1},      {"/f.otf", 1},  {"/notes.txt", 1}, {"/t.csv", 1},    {"/README.md", 1},
        {"/old.bmp", 1},    {"/favicon.ico", 1},
        {"/x.png", 0},      {"/x.jpg", 0},  {"/x.gif", 0},     {"/x.webp", 0},   {"/x.avif", 0},
        {"/f.woff", 0},     {"/f.woff2", 0}, {"/doc.pdf", 0},  {"/v.mp4", 0},    {"/v.webm", 0},
        {"/a.tar.gz", 0},   {"/noextension", 0},
    };
    for (const row& case_ : rows) {
        EXPECT_EQ(quillmar_media_type_compressible(media_type("unknown", case_.path)), case_.compressible)
            << case_.path;
    }
    // Types a writer may store, whatever their case and parameters.
    const std::vector<std::pair<const char*, int>> types = {
        {"TEXT/HTML; charset=UTF-8", 1},
        {"application/manifest+json", 1},
        {"application/rss+xml ; q=1", 1},
        {"application/javascript", 1},
        {"text/", 0},
        {"application/zip", 0},
        {"application/gzip", 0},
        {"image/svg", 0},
        {"", 0},
    };
    // Case and parameters after ; are ignored, and +json or +xml suffixes count. A match needs the
    // whole subtype, though: text/ alone gives 0, and image/svg without +xml gives 0.
    for (const auto& [type, compressible] : types) {
        EXPECT_EQ(quillmar_media_type_compressible(type), compressible) << type;
    }
    // A null type is answered with 0 rather than treated as an error.
    EXPECT_EQ(quillmar_media_type_compressible(nullptr), 0);
}

} // namespace
