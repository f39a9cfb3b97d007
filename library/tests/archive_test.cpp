// The archive library through its public interface, on archives spelled out
// byte by byte.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive_detail.h"
#include "support/archive_fields.h"
#include "support/temp_tree.h"

namespace {

// 1 + 45 + 4 = 50 characters.
const std::string FIFTY_CHARACTER_PATH = "/" + std::string(45, 'p') + ".css"; // fills http_path

// Lets unique_ptr call quillmar_close, so each test closes its archives even when an assertion
// returns early.
struct archive_closer {
    void operator()(quillmar_archive* archive) const { quillmar_close(archive); }
};
using archive_ptr = std::unique_ptr<quillmar_archive, archive_closer>;

std::string data_of(const quillmar_document* document)
{
    return std::string(static_cast<const char*>(document->data), document->size);
}

TEST(archive, DecodesEveryFieldAndIgnoresBytesAfterATerminator)
{
    std::string bytes = archive_bytes({
        {"/index.html", "text/html", "hello"},
        {"/empty", "unknown", ""},
        {FIFTY_CHARACTER_PATH, "text/css", "body{}"},
    });
    // Rewrites header 0 with the same fields but with the byte 'Z' after the terminators, which
    // decoding has to ignore.
    bytes.replace(header_at(0), 80, header_record("/index.html", "text/html", 5, 0, 'Z'));
    const std::string prefix = "a program file comes first";
    const std::string target = prefix + bytes;

    char error[QUILLMAR_ERROR_SIZE] = "";
    archive_ptr archive(quillmar_open_memory("target", target.data(), target.size(), QUILLMAR_END_OF_FILE, error,
                                             sizeof error));
    ASSERT_NE(archive, nullptr) << error;
    const quillmar_layout* layout = quillmar_archive_layout(archive.get());
    // The archive begins right after the 26-byte prefix and runs to the end of the buffer.
    EXPECT_EQ(layout->archive_start, prefix.size());
    EXPECT_EQ(layout->archive_end, target.size());
    EXPECT_EQ(layout->archive_length, bytes.size() - 8);
    // A 4-byte count and three 80-byte headers come before the content: 26 + 4 + 240 = 270.
    EXPECT_EQ(layout->content_start, prefix.size() + 4 + 3 * 80);
    // 5 + 0 + 6 bytes of content.
    EXPECT_EQ(layout->content_length, 11u);
    EXPECT_FALSE(layout->has_earlier);

    ASSERT_EQ(quillmar_count(archive.get()), 3u);
    const quillmar_document* index = quillmar_document_at(archive.get(), 0);
    EXPECT_STREQ(index->http_path, "/index.html");
    EXPECT_STREQ(index->content_type, "text/html");
    EXPECT_EQ(data_of(index), "hello");
    const quillmar_document* empty = quillmar_find(archive.get(), "/empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, 0u);
    // An empty document still has an offset, 5, just past "hello". Offsets count from the start of
    // the content.
    EXPECT_EQ(quillmar_content_offset(archive.get(), empty), 5u);
    const quillmar_document* full = quillmar_find(archive.get(), FIFTY_CHARACTER_PATH.c_str());
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->http_path, FIFTY_CHARACTER_PATH);
    EXPECT_STREQ(full->content_type, "text/css");
    EXPECT_EQ(data_of(full), "body{}");
}

TEST(archive, FindGivesTheFirstOfDocumentsSharingAPath)
{
    const std::string bytes = archive_bytes(
        {{"/b", "unknown", "1"}, {"/a", "unknown", "2"}, {"/b", "unknown", "3"}, {"/a/b", "unknown", "4"}});
    char error[QUILLMAR_ERROR_SIZE] = "";
    archive_ptr archive(
        quillmar_open_memory("target", bytes.data(), bytes.size(), QUILLMAR_END_OF_FILE, error, sizeof error));
    ASSERT_NE(archive, nullptr) << error;
    // With a path stored twice, the first in header order wins. "/a/b" is matched whole, never as
    // "/a" plus more.
    EXPECT_EQ(data_of(quillmar_find(archive.get(), "/b")), "1");
    EXPECT_EQ(data_of(quillmar_find(archive.get(), "/a")), "2");
    EXPECT_EQ(data_of(quillmar_find(archive.get(), "/a/b")), "4");
    EXPECT_EQ(quillmar_find(archive.get(), "/c"), nullptr);
    // A null path finds nothing rather than failing.
    EXPECT_EQ(quillmar_find(archive.get(), nullptr), nullptr);
}

TEST(archive, WalksBackThroughArchivesOfEarlierRuns)
{
    const std::string first = archive_bytes({{"/a.html", "text/html", "first"}});
    const std::string second = archive_bytes({});
    const std::string third = archive_bytes({{"/b.js", "text/javascript", "x"}, {"/c.gif", "image/gif", "yz"}});
    temp_dir temp;
    // Once with no prefix, and once with a 4-byte one that contains a NUL byte.
    for (const std::string& prefix : {std::string(), std::string("MZ\x90\x00", 4)}) {
        SCOPED_TRACE(prefix.size());
        const std::string target = temp / "target.bin";
        write_file(target, prefix + first + second + third);
        std::vector<std::pair<uint64_t, uint32_t>> walked; // start, count
        uint64_t end = QUILLMAR_END_OF_FILE;
        for (;;) {
            char error[QUILLMAR_ERROR_SIZE] = "";
            // Each pass opens the archive that ends where the previous one began, starting from
            // the file's end, so the archives come back last first.
            archive_ptr archive(quillmar_open_ending_at(target.c_str(), end, error, sizeof error));
            ASSERT_NE(archive, nullptr) << error;
            const quillmar_layout* layout = quillmar_archive_layout(archive.get());
            walked.emplace_back(layout->archive_start, quillmar_count(archive.get()));
            if (!layout->has_earlier) {
                break;
            }
            end = layout->archive_start;
        }
        const std::vector<std::pair<uint64_t, uint32_t>> expected = {
            {prefix.size() + first.size() + second.size(), 2}, {prefix.size() + first.size(), 0}, {prefix.size(), 1}};
        EXPECT_EQ(walked, expected);
    }
}

TEST(archive, FilesThatAreNoArchiveGiveNullAndAReason)
{
    temp_dir temp;
    ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0600), 0);
    write_file(temp / "text", "no archive here, just some text\n");
    struct refusal {
        std::string path;
        std::string reason;
    };
    const std::vector<refusal> refusals = {
        {temp / "missing", temp / "missing: cannot open: No such file or directory"},
        {temp.path(), temp.path() + ": cannot read: Is a directory"},
        // Must not wait for a writer.
        {temp / "fifo", temp / "fifo: cannot read: not a regular file"},
        {"/dev/null", "/dev/null: cannot read: not a regular file"},
        {temp / "text", temp / "text: no archive magic at the end: position 28 holds 175405157, expected 3322"},
        {"", ": cannot open: No such file or directory"},
    };
    for (const refusal& refused : refusals) {
        SCOPED_TRACE(refused.path);
        char error[QUILLMAR_ERROR_SIZE] = "";
        EXPECT_EQ(quillmar_open(refused.path.c_str(), error, sizeof error), nullptr);
        EXPECT_EQ(std::string(error), refused.reason);
        // The reason is optional, and a small buffer gets the start of it.
        EXPECT_EQ(quillmar_open(refused.path.c_str(), nullptr, 0), nullptr);
        char small[8];
        EXPECT_EQ(quillmar_open(refused.path.c_str(), small, sizeof small), nullptr);
        // An 8-byte buffer holds the first 7 characters and a terminator.
        EXPECT_EQ(std::string(small), refused.reason.substr(0, 7));
    }
    char error[QUILLMAR_ERROR_SIZE] = "";
    EXPECT_EQ(quillmar_open(nullptr, error, sizeof error), nullptr);
    EXPECT_STRNE(error, "");
}

TEST(archive, ReasonsShowUnprintableBytesAsEscapes)
{
    temp_dir temp;
    const std::string target = temp / "tab\there";
    std::string bytes = archive_bytes({{"/caf\xc3\xa9\x01", "x", "a"}});
    // All 22 bytes of the content type field become 'x', which leaves it without a terminator.
    bytes.replace(header_at(0) + CONTENT_TYPE_FIELD, 22, std::string(22, 'x'));
    write_file(target, bytes);
    char error[QUILLMAR_ERROR_SIZE] = "";
    EXPECT_EQ(quillmar_open(target.c_str(), error, sizeof error), nullptr);
    // The tab in the file name and the non-ASCII bytes in the path appear as \x escapes. The
    // header is at position 4, just after the count.
    EXPECT_EQ(std::string(error), temp.path() +
                                      "/tab\\x09here: document 0 (/caf\\xc3\\xa9\\x01), header at position 4: content "
                                      "type has no terminator");
}

TEST(archive, NothingIsLeftOpenOrMappedAfterClose)
{
    temp_dir temp;
    const std::string target = temp / "target.bin";
    write_file(target, archive_bytes({{"/a", "unknown", "bytes"}}));
    // Thousands of opens would run out of descriptors or address space if
    // either leaked (and the asan build reports leaked memory).
    for (int i = 0; i < 5000; ++i) {
        quillmar_archive* archive = quillmar_open(target.c_str(), nullptr, 0);
        ASSERT_NE(archive, nullptr);
        quillmar_close(archive);
    }
    // Closing null is accepted, and lookups on a null archive give 0 or null.
    quillmar_close(nullptr);
    EXPECT_EQ(quillmar_count(nullptr), 0u);
    EXPECT_EQ(quillmar_document_at(nullptr, 0), nullptr);
}

} // namespace
