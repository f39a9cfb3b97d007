// The decisions quillmar-inspect makes without a process: how a text is
// shown, which paths extract refuses (on Windows too), and how a listing is
// laid out.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "display.h"
#include "display_text.h"
#include "listing.h"
#include "path_check.h"
#include "windows_names.h"

namespace {

// Printable ASCII stays as it is, and every other byte becomes \x with two lowercase hex digits. A
// backslash followed by x is shown as \x5c, so any \x in the output is an escape, while other
// backslashes, as in C:\dir, stay readable.
TEST(display_text, ShowsEveryByteOutsidePrintableAsciiAsAnEscape)
{
    struct display_case {
        std::string text;
        std::string shown;
    };
    const std::vector<display_case> cases = {
        {"/index.html", "/index.html"},
        {"/a space ~", "/a space ~"},
        {"tab\there", "tab\\x09here"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"\x80\x9f", "\\x80\\x9f"},                // C1 controls
        {"caf\xc3\xa9\xff", "caf\\xc3\\xa9\\xff"}, // UTF-8 and beyond
        {"C:\\dir\\file", "C:\\dir\\file"},          // a Windows path stays readable
        {"a\\x41\\\\x", "a\\x5cx41\\\\x5cx"}, // but every \x shown is an escape
        {"", ""},
    };
    for (const display_case& row : cases) {
        SCOPED_TRACE(row.shown);
        EXPECT_EQ(shown(row.text), row.shown);
    }
}

// The function returns how many input bytes were shown and always ends the output with NUL. An
// escape takes 4 bytes, so "ab\x01" in 6 bytes fits only "ab" plus NUL and reports 2. With a
// buffer size of 0, nothing is written.
TEST(display_text, AFullBufferKeepsWholeCharactersAndSaysHowManyFit)
{
    struct buffer_case {
        const char* text;
        size_t length;
        size_t buffer_size;
        const char* shown;
        size_t taken;
    };
    const std::vector<buffer_case> cases = {
        {"abcdef", 6, 7, "abcdef", 6}, // exactly enough: nothing lost at the end
        {"abcdef", 6, 6, "abcde", 5},
        {"abcdef", 3, 7, "abc", 3},
        {"ab\x01", 3, 7, "ab\\x01", 3},
        {"ab\x01", 3, 6, "ab", 2}, // never half an escape
        {"\x01", 1, 1, "", 0},
        {"a\0b", 3, 8, "a", 1}, // a NUL ends the text
    };
    for (const buffer_case& row : cases) {
        SCOPED_TRACE(row.shown);
        char out[16];
        // Prefills with '#', so a byte written past the expected text would change what is
        // compared.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(quillmar_display_text(out, row.buffer_size, row.text, row.length), row.taken);
        EXPECT_STREQ(out, row.shown);
    }
    char untouched = '#';
    EXPECT_EQ(quillmar_display_text(&untouched, 0, "abc", 3), 0u);
    EXPECT_EQ(untouched, '#');
}

TEST(path_check, SplitsPlainPathsAndNamesWhatIsWrongWithOthers)
{
    struct split_case {
        std::string path;
        const char* reason; // null: accepted
        std::vector<std::string> parts;
    };
    const std::vector<split_case> cases = {
        {"/index.html", nullptr, {"index.html"}},
        {"/a b/c.d/..e/.f", nullptr, {"a b", "c.d", "..e", ".f"}},
        {"/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y", nullptr, {}},
        {"", "empty path", {}},
        {"evil", "path does not start with /", {}},
        {"/a\\..\\evil", "path holds a backslash", {}},
        {"//evil", "path has an empty part", {}},
        {"/a/", "path has an empty part", {}},
        {"/", "path has an empty part", {}},
        {"/../evil", "path has a . or .. part", {}},
        {"/a/./b", "path has a . or .. part", {}},
        {"/a/..", "path has a . or .. part", {}},
    };
    for (const split_case& row : cases) {
        SCOPED_TRACE(row.path);
        path_parts parts;
        // Only the exact names . and .. are refused, so "..e" and ".f" pass. The 25-part path is
        // checked only for a count equal to MAX_PATH_PARTS, not for its names.
        const char* reason = split_http_path(row.path.c_str(), &parts);
        if (row.reason != nullptr) {
            EXPECT_STREQ(reason, row.reason);
            continue;
        }
        ASSERT_EQ(reason, nullptr);
        if (!row.parts.empty()) {
            ASSERT_EQ(parts.count, row.parts.size());
            for (size_t i = 0; i < parts.count; ++i) {
                EXPECT_EQ(parts.names[i], row.parts[i]);
            }
        } else {
            EXPECT_EQ(parts.count, MAX_PATH_PARTS);
        }
    }
}

// A later duplicate is refused and names the first copy. When one path needs another as a folder,
// the file-like path is refused, whichever comes first. "/a" is no folder of "/ab". A path refused
// for its own form still counts as needing its folders.
TEST(path_check, RefusesDocumentsThatWouldClashOnDisk)
{
    struct refusal_case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::pair<uint32_t, std::string>> refused;
    };
    const std::vector<refusal_case> cases = {
        {"all distinct", {"/a", "/b", "/a.b", "/a-b/c"}, {}},
        {"same path twice", {"/b", "/a", "/b"}, {{2, "same path as document 0"}}},
        {"three times", {"/x", "/x", "/x"}, {{1, "same path as document 0"}, {2, "same path as document 0"}}},
        {"document where a folder is needed", {"/a/b", "/a"}, {{1, "document 0 (/a/b) needs this path as a folder"}}},
        {"deeper folder", {"/a/b", "/z", "/a/b/c/d"},
         {{0, "document 2 (/a/b/c/d) needs this path as a folder"}}},
        {"a prefix is no folder", {"/a", "/ab", "/a.b/c"}, {}},
        {"bad path and a clash", {"/..", "/a/..", "/a"},
         {{0, "path has a . or .. part"}, {1, "path has a . or .. part"},
          {2, "document 1 (/a/..) needs this path as a folder"}}},
    };
    for (const refusal_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::pair<uint32_t, std::string>> refused;
        for (const path_refusal& refusal : refused_paths(row.paths)) {
            refused.emplace_back(refusal.index, refusal.reason);
        }
        EXPECT_EQ(refused, row.refused);
    }
}

// Refuses control bytes and the characters : ? * < > " |, and any byte sequence that is not valid
// UTF-8, including overlong forms, surrogates and code points past U+10FFFF. Reserved device names
// such as "con" pass.
TEST(windows_names, RefusesNamesWindowsReadsAsSomethingElse)
{
    struct name_case {
        const char* name;
        const char* problem; // null: a plain name
    };
    const std::vector<name_case> cases = {
        {"index.html", nullptr},
        {"a b.c~1", nullptr},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", nullptr},
        {"con", nullptr}, // the \\?\ prefix keeps it a file
        {"index.html:hidden", "has a character Windows does not allow in a name"},
        {"a?", "has a character Windows does not allow in a name"},
        {"a*", "has a character Windows does not allow in a name"},
        {"<>", "has a character Windows does not allow in a name"},
        {"say\"hi\"", "has a character Windows does not allow in a name"},
        {"a|b", "has a character Windows does not allow in a name"},
        {"tab\there", "has a character Windows does not allow in a name"},
        {"\x1f", "has a character Windows does not allow in a name"},
        {"caf\xe9", "is not valid UTF-8"},            // Latin-1
        {"\xc3", "is not valid UTF-8"},               // cut short
        {"\xc0\xaf", "is not valid UTF-8"},           // overlong /
        {"\xed\xa0\x80", "is not valid UTF-8"},       // a surrogate
        {"\xf4\x90\x80\x80", "is not valid UTF-8"},   // past U+10FFFF
    };
    for (const name_case& row : cases) {
        SCOPED_TRACE(shown(row.name));
        const char* problem = windows_name_problem(row.name);
        if (row.problem == nullptr) {
            EXPECT_EQ(problem, nullptr);
        } else {
            EXPECT_STREQ(problem, row.problem);
        }
    }
}

// The key upper-cases letters through a 16-bit table. Code points beyond U+FFFF, letters without a
// simple upper case pair such as dotless i, and text that is not UTF-8 come back unchanged.
TEST(windows_names, NamesThatDifferOnlyInCaseShareTheirKey)
{
    struct key_case {
        std::string text;
        std::string key;
    };
    const std::vector<key_case> cases = {
        {"/Read.me", "/READ.ME"},
        {"/a-z_0~9", "/A-Z_0~9"},
        {"/caf\xc3\xa9", "/CAF\xc3\x89"},                 // e acute
        {"/\xc3\xbf", "/\xc5\xb8"},                       // y diaeresis, outside Latin-1 in upper case
        {"/\xc4\x81\xc4\x80", "/\xc4\x80\xc4\x80"},       // a macron, every other code point
        {"/\xce\xb1\xcf\x82", "/\xce\x91\xce\xa3"},       // Greek alpha, final sigma
        {"/\xd0\xb4\xd0\x94", "/\xd0\x94\xd0\x94"},       // Cyrillic de
        {"/\xef\xbd\x81", "/\xef\xbc\xa1"},               // fullwidth a
        {"/\xc4\xb1\xc5\xbf", "/\xc4\xb1\xc5\xbf"},       // dotless i and long s stay
        {"/\xe6\x97\xa5\xf0\x9f\x98\x80", "/\xe6\x97\xa5\xf0\x9f\x98\x80"}, // no case
        {"/\xf0\x90\x90\xa8", "/\xf0\x90\x90\xa8"},       // Deseret: beyond the 16-bit table
        {"/caf\xe9", "/caf\xe9"},                         // not UTF-8: as it is
    };
    for (const key_case& row : cases) {
        SCOPED_TRACE(shown(row.text));
        EXPECT_EQ(windows_case_key(row.text), row.key);
    }
}

// windows_only marks refusals that other systems would not make. Rules for every system are
// checked first, so "/a" twice is refused without the flag. A case clash then names the earlier
// document and adds "(Windows names ignore case)".
TEST(path_check, RefusesWhatOnlyWindowsCannotWriteAndSaysSo)
{
    struct refusal_case {
        const char* name;
        std::vector<std::string> paths;
        // index, reason, refused on Windows only
        std::vector<std::tuple<uint32_t, std::string, bool>> refused;
    };
    const std::vector<refusal_case> cases = {
        {"a stream", {"/index.html", "/index.html:hidden"},
         {{1, "path has a character Windows does not allow in a name", true}}},
        {"a wildcard folder", {"/a*/b.txt"}, {{0, "path has a character Windows does not allow in a name", true}}},
        {"not UTF-8", {"/caf\xe9.html"}, {{0, "path is not valid UTF-8", true}}},
        {"names differing in case", {"/Read.me", "/x", "/read.me", "/READ.ME"},
         {{2, "same path as document 0 (Windows names ignore case)", true},
          {3, "same path as document 0 (Windows names ignore case)", true}}},
        {"a file where another case needs a folder", {"/A", "/a/b.html"},
         {{0, "document 1 (/a/b.html) needs this path as a folder (Windows names ignore case)", true}}},
        {"folders differing in case are one folder", {"/css/a.css", "/CSS/b.css"}, {}},
        {"accented letters in other case", {"/caf\xc3\xa9", "/CAF\xc3\x89"},
         {{1, "same path as document 0 (Windows names ignore case)", true}}},
        {"what every system refuses comes first", {"/a", "/a", "/A", "/a?/b"},
         {{1, "same path as document 0", false},
          {2, "same path as document 0 (Windows names ignore case)", true},
          {3, "path has a character Windows does not allow in a name", true}}},
        {"a refused path is not refused again", {"/a/..", "/A"},
         {{0, "path has a . or .. part", false},
          {1, "document 0 (/a/..) needs this path as a folder (Windows names ignore case)", true}}},
    };
    for (const refusal_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::tuple<uint32_t, std::string, bool>> refused;
        for (const path_refusal& refusal : refused_paths(row.paths)) {
            refused.emplace_back(refusal.index, refusal.reason, refusal.windows_only);
        }
        EXPECT_EQ(refused, row.refused);
    }
}

TEST(listing, TableAlignsEscapedTextsAndTsvKeepsOneDocumentALine)
{
    const std::vector<listing_row> rows = {
        {"/index.html", "text/html", 5, 0},
        {"/caf\xc3\xa9\t.htm", "text/html", 12345, 5},
        {"/e", "unknown", 0, 12350},
    };
    // Each column is as wide as its widest shown text. Escapes widen the path column to 20
    // characters, and sizes and offsets are right-aligned. The total line takes the optional note
    // in parentheses.
    EXPECT_EQ(format_table(rows, 12350, "in section .qsite"), "path                  type        size  offset\n"
                                         "/index.html           text/html      5       0\n"
                                         "/caf\\xc3\\xa9\\x09.htm  text/html  12345       5\n"
                                         "/e                    unknown        0   12350\n"
                                         "total: 3 documents, 12350 bytes (in section .qsite)\n");
    EXPECT_EQ(format_table({}, 0, nullptr), "path  type  size  offset\ntotal: 0 documents, 0 bytes\n");
    // A single document and byte use the singular forms.
    EXPECT_EQ(format_table({{"/a", "x", 1, 0}}, 1, nullptr), "path  type  size  offset\n"
                                                    "/a    x        1       0\n"
                                                    "total: 1 document, 1 byte\n");

    // Escaping turns the tab in the path into \x09, so each document stays on one line of
    // tab-separated fields.
    EXPECT_EQ(format_tsv(rows, nullptr), "/index.html\ttext/html\t5\t0\n"
                                         "/caf\\xc3\\xa9\\x09.htm\ttext/html\t12345\t5\n"
                                         "/e\tunknown\t0\t12350\n");
    const uint64_t position = 4096;
    // With a position, it goes first in each line.
    EXPECT_EQ(format_tsv({rows[2]}, &position), "4096\t/e\tunknown\t0\t12350\n");
    EXPECT_EQ(format_tsv({}, nullptr), "");
}

TEST(listing, Sha256LinesNameFilesBelowTheExtractFolderAsSha256sumDoes)
{
    unsigned char digest[32];
    for (size_t i = 0; i < sizeof digest; ++i) {
        // Bytes i % 16 * 17 run 0x00, 0x11, ..., 0xff twice, giving the hex string below.
        digest[i] = static_cast<unsigned char>(i % 16 * 17);
    }
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    // The leading / is dropped, so the name is relative to the extract folder, after two spaces.
    EXPECT_EQ(format_sha256_line(digest, "/index.html"), hex + "  index.html\n");
    // Other bytes go as they are: sha256sum -c reads names byte for byte.
    EXPECT_EQ(format_sha256_line(digest, "/a b/caf\xc3\xa9\t.css"), hex + "  a b/caf\xc3\xa9\t.css\n");
    // Line breaks and backslashes are escaped, and the line says so.
    EXPECT_EQ(format_sha256_line(digest, "/two\nlines\r"), "\\" + hex + "  two\\nlines\\r\n");
    // A backslash in the name is doubled, and the line gets the leading backslash too.
    EXPECT_EQ(format_sha256_line(digest, "/back\\slash"), "\\" + hex + "  back\\\\slash\n");
}

} // namespace
