// Choosing what to send: the stored bytes or a compressed twin beside them,
// as the client's Accept-Encoding allows.

#include <gtest/gtest.h>

#include <quillmar/archive.h>
#include <quillmar/archive.hpp>

#include <string>
#include <vector>

#include "support/archive_bytes.h"
#include "support/temp_tree.h"

namespace {

// A coding is taken when the header names it, or names * without naming it, with a q above zero.
// Tokens and q are matched without regard to case or the spaces and tabs around them. So "*,
// gzip;q=0" refuses gzip by its own entry yet takes br through the star, and q=0.000 counts as
// zero while q=0.001 does not.
TEST(content_coding, ACodingOnlyWhenTheClientTakesIt)
{
    struct row {
        const char* header;
        bool gzip;
        bool br;
    };
    // Neither coding is taken with no header, an empty one, x-br, names that merely begin with a
    // coding such as gzipped, or identity in any form; x-gzip is taken as gzip.
    const std::vector<row> rows = {
        {nullptr, false, false},
        {"", false, false},
        {"gzip", true, false},
        {"gzip, deflate, br", true, true},
        {"br;q=1.0, GZIP;q=0.5", true, true},
        {" \tbr ; Q=0.5 ,gzip\t", true, true},
        {"x-gzip", true, false},
        {"x-br", false, false},
        {"*", true, true},
        {"deflate, br", false, true},
        {"gzip;q=0", false, false},
        {"gzip;q=0.000, br;q=0.1", false, true},
        {"gzip; q=0.001", true, false},
        {"*;q=0", false, false},
        {"*, gzip;q=0", false, true},
        {"br;q=0, *", true, false},
        {"gzipped, brotli", false, false},
        {"identity", false, false},
        {"identity;q=0", false, false},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.header == nullptr ? "(none)" : case_.header);
        // The function answers exactly 1 or 0, so each row compares with == rather than as a truth
        // value.
        EXPECT_EQ(quillmar_accepts_coding(case_.header, "gzip"), case_.gzip ? 1 : 0);
        EXPECT_EQ(quillmar_accepts_coding(case_.header, "br"), case_.br ? 1 : 0);
    }
}

// Holds the temporary folder and the open handle; temp is declared first, so the destructor closes
// the handle before the folder and its file are removed.
struct archive_file {
    temp_dir temp;
    quillmar_archive* archive = nullptr;

    explicit archive_file(const std::vector<expected_document>& documents)
    {
        const std::string file = temp / "site.bin";
        write_file(file, archive_bytes(documents));
        // No error buffer is passed; a failed open leaves archive null, which each test checks
        // before use.
        archive = quillmar_open(file.c_str(), nullptr, 0);
    }
    ~archive_file() { quillmar_close(archive); }
};

// A path of 50 bytes, the longest the layout stores: no twin can follow it.
const std::string LONG_PATH = "/" + std::string(45, 'a') + ".txt";

// Twins are found by appending .br or .gz to the original's path; their stored type is unknown,
// and each holds bytes naming its coding so a row can tell which document was chosen.
const std::vector<expected_document> SITE = {
    {"/app.js", "text/javascript", "plain"},
    {"/app.js.br", "unknown", "brotli"},
    {"/app.js.gz", "unknown", "gzipped"},
    {"/style.css", "text/css", "plain"},
    {"/style.css.gz", "unknown", "gzipped"},
    {"/logo.png", "image/png", "plain"},
    // A twin whose original is not in the archive.
    {"/orphan.js.br", "unknown", "brotli"},
    // A twin in a coding the library does not choose.
    {"/page.html", "text/html", "plain"},
    {"/page.html.zst", "unknown", "zstd"},
    {LONG_PATH, "text/plain", "plain"},
};

// When both codings are taken, br is chosen over gzip even if gzip has the higher q, so q decides
// only whether a coding is acceptable. varies is 1 when the path has a br or gzip twin, whether or
// not it was chosen: /style.css with br sends the plain bytes yet varies, while /logo.png,
// /page.html with only a zstd twin, and a twin asked for by its own path do not.
TEST(content_coding, ChoosesTheTwinTheClientTakesBrBeforeGzip)
{
    archive_file site(SITE);
    ASSERT_NE(site.archive, nullptr);
    struct row {
        const char* path;
        const char* header;
        const char* sent; // bytes of the chosen document; nullptr: none found
        const char* coding;
        int varies;
    };
    const std::vector<row> rows = {
        {"/app.js", "gzip, deflate, br", "brotli", "br", 1},
        {"/app.js", "gzip, deflate", "gzipped", "gzip", 1},
        {"/app.js", "br;q=0, gzip", "gzipped", "gzip", 1},
        {"/app.js", "br;q=0.1, gzip;q=1", "brotli", "br", 1},
        {"/app.js", "*", "brotli", "br", 1},
        {"/app.js", "identity;q=0", "plain", nullptr, 1},
        {"/app.js", nullptr, "plain", nullptr, 1},
        {"/app.js", "br;q=0, gzip;q=0", "plain", nullptr, 1},
        // Only the twins the archive holds are chosen.
        {"/style.css", "br", "plain", nullptr, 1},
        {"/style.css", "br, gzip", "gzipped", "gzip", 1},
        {"/logo.png", "br, gzip", "plain", nullptr, 0},
        {"/page.html", "zstd, br, gzip", "plain", nullptr, 0},
        {LONG_PATH.c_str(), "gzip", "plain", nullptr, 0},
        // A twin asked for by its own path is sent as stored.
        {"/app.js.br", "br", "brotli", nullptr, 0},
        // A twin never answers for a missing original, nor does a folder
        // path stand for its index.
        {"/orphan.js", "br", nullptr, nullptr, 0},
        {"/", "br", nullptr, nullptr, 0},
        {"/APP.JS", "br", nullptr, nullptr, 0},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(std::string(case_.path) + " with " + (case_.header == nullptr ? "(none)" : case_.header));
        // Left uninitialised on purpose: every row reads all three fields, including rows where
        // nothing is found, so find_for must set each of them on every call.
        quillmar_choice choice;
        quillmar_find_for(site.archive, case_.path, case_.header, &choice);
        if (case_.sent == nullptr) {
            EXPECT_EQ(choice.document, nullptr);
        } else {
            ASSERT_NE(choice.document, nullptr);
            EXPECT_EQ(std::string(static_cast<const char*>(choice.document->data), choice.document->size), case_.sent);
        }
        // coding is null when the stored bytes are sent; EXPECT_STREQ counts two null pointers as
        // equal.
        EXPECT_STREQ(choice.coding, case_.coding);
        EXPECT_EQ(choice.varies, case_.varies);
    }
}

// find_twin takes the coding's name, gzip, and not the file suffix gz, nor the x-gzip alias the
// header check accepts. A null archive yields null here, and find_for given one clears the chosen
// document.
TEST(content_coding, FindsTwinsOnlyInTheCodingsItKnows)
{
    archive_file site(SITE);
    ASSERT_NE(site.archive, nullptr);
    const quillmar_document* script = quillmar_find(site.archive, "/app.js");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(quillmar_find_twin(site.archive, script, "br"), quillmar_find(site.archive, "/app.js.br"));
    EXPECT_EQ(quillmar_find_twin(site.archive, script, "gzip"), quillmar_find(site.archive, "/app.js.gz"));
    EXPECT_EQ(quillmar_find_twin(site.archive, script, "gz"), nullptr);
    EXPECT_EQ(quillmar_find_twin(site.archive, script, "x-gzip"), nullptr);
    EXPECT_EQ(quillmar_find_twin(site.archive, quillmar_find(site.archive, "/page.html"), "zstd"), nullptr);
    EXPECT_EQ(quillmar_find_twin(nullptr, script, "br"), nullptr);
    quillmar_choice choice;
    quillmar_find_for(nullptr, "/app.js", "br", &choice);
    EXPECT_EQ(choice.document, nullptr);
}

// The C++ wrapper returns an empty optional where the C call gives no document, an empty coding
// string where it gives null, and varies as a bool.
TEST(content_coding, TheCppInterfaceChoosesAsTheCOneDoes)
{
    temp_dir temp;
    const std::string file = temp / "site.bin";
    write_file(file, archive_bytes(SITE));
    quillmar::archive site = quillmar::archive::open(file);
    std::optional<quillmar::choice> chosen = site.find_for("/app.js", "gzip");
    ASSERT_TRUE(chosen.has_value());
    // document.path() is the twin's own path, not the one asked for.
    EXPECT_EQ(chosen->document.path(), "/app.js.gz");
    EXPECT_EQ(chosen->coding, "gzip");
    EXPECT_TRUE(chosen->varies);
    chosen = site.find_for("/logo.png", "gzip");
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->document.path(), "/logo.png");
    EXPECT_TRUE(chosen->coding.empty());
    EXPECT_FALSE(chosen->varies);
    EXPECT_FALSE(site.find_for("/orphan.js", "br").has_value());
    EXPECT_TRUE(quillmar::accepts_coding("br", "br"));
}

} // namespace
