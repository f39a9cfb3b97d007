// The type a document is served with: its stored type, or a guess from its
// path's extension when the linker stored none.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <quillmar/archive.h>


namespace {

const char* media_type(const char* stored, const char* http_path)
{
    const quillmar_document document{http_path, stored, "", 0};
    return quillmar_media_type(&document);
}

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
    const stored_row rows[] = {
#define QUILLMAR_MIME_ROW(extension, type) {extension, type},
#include <quillmar/media_types.inc>
#undef QUILLMAR_MIME_ROW
    };
    for (const stored_row& row : rows) {
        std::string upper = std::string("/FILE") + row.extension;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_STREQ(media_type("unknown", upper.c_str()), row.type) << upper;
    }
}

} // namespace
