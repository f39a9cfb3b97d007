// Reading an archive without a map: from a path, from the caller's
// descriptor and through the caller's reads. Every open must index an
// archive exactly as the mapped open does, and a file that shrinks or is
// rewritten under a reader must give failed reads, never a signal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive_detail.h"
#include "support/archive_bytes.h"
#include "support/executable_bytes.h"
#include "support/temp_tree.h"

namespace {

// unique_ptr calls this deleter only for a non-null pointer, so wrapping the result of a failed
// open, which leaves nullptr, closes nothing, and an ASSERT that returns early still closes every
// archive that did open.
struct archive_closer {
    void operator()(quillmar_archive* archive) const { quillmar_close(archive); }
};
using archive_ptr = std::unique_ptr<quillmar_archive, archive_closer>;

// A file held in memory, read as the caller's reader: in pieces of at most
// piece bytes, failing any read that touches fail_at.
struct memory_file {
    std::string bytes;
    // SIZE_MAX leaves each read limited only by the request and the bytes left.
    size_t piece = SIZE_MAX;
    // The check in read_memory is written as fail_at - position < size, so with UINT64_MAX it
    // fails only a read reaching the very last 64-bit position, which no file here has.
    uint64_t fail_at = UINT64_MAX;
    // An empty reason makes a failing read return -1 without writing the caller's error text, so
    // the library must supply a reason of its own.
    const char* fail_reason = "disk on fire";
    // A nonzero extra makes the reported count disagree with the bytes copied, for example 9
    // reported for 8 copied.
    int64_t extra = 0; // added to what a read reports, to break the contract
};

// Follows the reader contract like pread: -1 on failure, 0 at or past the end, otherwise the bytes
// copied. The failure check comes first, so a failing range fails even where it runs past the end.
int64_t read_memory(void* context, uint64_t position, void* buffer, size_t size, char* error, size_t error_size)
{
    const memory_file* file = static_cast<const memory_file*>(context);
    // True when fail_at lies in [position, position + size), tested by subtraction so no sum can
    // overflow. With fail_at 90 and position 4: size 100 fails since 86 < 100, while size 80
    // passes since 86 ≥ 80.
    if (file->fail_at >= position && file->fail_at - position < size) {
        if (file->fail_reason[0] != '\0') {
            snprintf(error, error_size, "%s", file->fail_reason);
        }
        return -1;
    }
    if (position >= file->bytes.size()) {
        return 0;
    }
    // The count is the smallest of the request, the piece and what is left. With piece 7, a
    // 20-byte request at a position 30 bytes from the end gives 7.
    size_t got = std::min({size, file->piece, static_cast<size_t>(file->bytes.size() - position)});
    std::memcpy(buffer, file->bytes.data() + position, got);
    return static_cast<int64_t>(got) + file->extra;
}

// length is given apart from the bytes so a test can claim a file longer than it is. The reader
// points at file, so file must stay alive and in place while anything reads through it.
quillmar_reader reader_of(memory_file& file, uint64_t length)
{
    quillmar_reader reader;
    reader.context = &file;
    reader.length = length;
    reader.read = read_memory;
    return reader;
}

struct fixture {
    std::string name;
    std::string bytes;
};

// A program with an earlier archive and the last one after it, documents
// larger than any one read; and the places release steps leave an archive.
std::vector<fixture> fixtures()
{
    // Both larger documents exceed the 4096 bytes that read_whole asks for at once, so reading
    // them takes several calls.
    const std::string site = archive_bytes({
        {"/index.html", "text/html", pattern(70000, 1)},
        {"/empty", "unknown", ""},
        {"/a b.css", "text/css", "x"},
        {"/logo.png", "unknown", pattern(40961, 2)},
    });
    const std::string small = archive_bytes({{"/index.html", "text/html", "hello"}});
    // Each fixture is one whole file written to disk, and each becomes the bytes of a fresh
    // memory_file for the reader ways.
    return {
        {"appended after an earlier archive", std::string(4097, 'P') + small + site},
        {"ELF section", elf_file(site)},
        {"PE linked, then signed", pe_file(small, site, true)},
    };
}

// Each way gets the file's path and a fresh memory_file; the path and descriptor ways ignore the
// memory_file, and the reader ways ignore the file on disk.
struct open_way {
    std::string name;
    std::function<quillmar_status(const std::string& path, memory_file& file, quillmar_archive** archive,
                                  char* error)>
        open;
};

std::vector<open_way> unmapped_opens()
{
    return {
        {"path",
         [](const std::string& path, memory_file&, quillmar_archive** archive, char* error) {
             return quillmar_open_unmapped(path.c_str(), archive, error, QUILLMAR_ERROR_SIZE);
         }},
        {"descriptor, closed by the caller at once",
         [](const std::string& path, memory_file&, quillmar_archive** archive, char* error) {
             // The result is not checked here: a failed open gives -1, which
             // quillmar_open_descriptor refuses, so the test fails through the status it returns.
             int descriptor = open(path.c_str(), O_RDONLY);
             quillmar_status status = quillmar_open_descriptor(descriptor, path.c_str(), archive, error,
                                                               QUILLMAR_ERROR_SIZE);
             // Closing before any read means the later reads in the test pass only if the archive
             // keeps its own access to the file.
             close(descriptor);
             return status;
         }},
        {"reader",
         [](const std::string& path, memory_file& file, quillmar_archive** archive, char* error) {
             quillmar_reader reader = reader_of(file, file.bytes.size());
             return quillmar_open_reader(&reader, path.c_str(), archive, error, QUILLMAR_ERROR_SIZE);
         }},
        {"reader in pieces of 7 bytes",
         [](const std::string& path, memory_file& file, quillmar_archive** archive, char* error) {
             // This changes only this way's memory_file, since each way gets a fresh one.
             file.piece = 7;
             quillmar_reader reader = reader_of(file, file.bytes.size());
             return quillmar_open_reader(&reader, path.c_str(), archive, error, QUILLMAR_ERROR_SIZE);
         }},
    };
}

// The document's bytes through quillmar_document_read, in reads of step.
std::string read_whole(const quillmar_archive* archive, const quillmar_document* document, size_t step)
{
    // Each read asks at the offset of the bytes gathered so far. It stops on 0, the end, or on a
    // negative count, which EXPECT_GE marks as a failure. For 70000 bytes in steps of 4096 that is
    // 17 full reads, one of 368 bytes and a final 0.
    std::string bytes;
    std::vector<char> buffer(step);
    char error[QUILLMAR_ERROR_SIZE] = "";
    for (;;) {
        int64_t got = quillmar_document_read(archive, document, bytes.size(), buffer.data(), step, error,
                                             sizeof error);
        EXPECT_GE(got, 0) << error;
        if (got <= 0) {
            return bytes;
        }
        bytes.append(buffer.data(), static_cast<size_t>(got));
    }
}

TEST(unmapped_open, EveryOpenGivesTheMappedIndexAndBytes)
{
    temp_dir temp;
    for (const fixture& test : fixtures()) {
        SCOPED_TRACE(test.name);
        const std::string target = temp / "target";
        write_file(target, test.bytes);
        char error[QUILLMAR_ERROR_SIZE] = "";
        quillmar_archive* opened = nullptr;
        // The mapped open of the same file is the reference that every other way must match.
        ASSERT_EQ(quillmar_open_path(target.c_str(), &opened, error, sizeof error), QUILLMAR_OK) << error;
        archive_ptr mapped(opened);
        const quillmar_layout* expected = quillmar_archive_layout(mapped.get());

        for (const open_way& way : unmapped_opens()) {
            SCOPED_TRACE(way.name);
            memory_file file{test.bytes};
            opened = nullptr;
            ASSERT_EQ(way.open(target, file, &opened, error), QUILLMAR_OK) << error;
            archive_ptr archive(opened);
            EXPECT_EQ(quillmar_archive_place(archive.get()), quillmar_archive_place(mapped.get()));
            const quillmar_layout* layout = quillmar_archive_layout(archive.get());
            EXPECT_EQ(layout->archive_start, expected->archive_start);
            EXPECT_EQ(layout->content_start, expected->content_start);
            EXPECT_EQ(layout->content_length, expected->content_length);
            EXPECT_EQ(layout->has_earlier, expected->has_earlier);
            EXPECT_EQ(layout->signed_before, expected->signed_before);
            ASSERT_EQ(quillmar_count(archive.get()), quillmar_count(mapped.get()));
            for (uint32_t i = 0; i < quillmar_count(archive.get()); ++i) {
                const quillmar_document* want = quillmar_document_at(mapped.get(), i);
                const quillmar_document* document = quillmar_document_at(archive.get(), i);
                SCOPED_TRACE(want->http_path);
                EXPECT_STREQ(document->http_path, want->http_path);
                EXPECT_STREQ(document->content_type, want->content_type);
                EXPECT_EQ(document->size, want->size);
                // An unmapped document has no data pointer; its bytes come only through reads.
                EXPECT_EQ(document->data, nullptr);
                EXPECT_EQ(quillmar_find(archive.get(), want->http_path), document);
                EXPECT_EQ(quillmar_content_offset(archive.get(), document),
                          quillmar_content_offset(mapped.get(), want));
                const uint64_t position = quillmar_document_position(archive.get(), document);
                EXPECT_EQ(position, quillmar_document_position(mapped.get(), want));

                // The position is counted from the start of the whole file, so a substring of the
                // file's bytes is the document.
                const std::string bytes = test.bytes.substr(position, want->size);
                EXPECT_EQ(std::string(static_cast<const char*>(want->data), want->size), bytes);
                EXPECT_EQ(read_whole(archive.get(), document, 4096), bytes);
                EXPECT_EQ(read_whole(mapped.get(), want, 4096), bytes);
                unsigned char digest[32];
                unsigned char want_digest[32];
                quillmar_document_sha256(want, want_digest);
                // 1 means the digest was computed; it must equal the digest of the mapped
                // document's bytes.
                ASSERT_EQ(quillmar_document_read_sha256(archive.get(), document, digest, error, sizeof error), 1)
                    << error;
                EXPECT_EQ(std::memcmp(digest, want_digest, sizeof digest), 0);
            }
        }
    }
}

TEST(unmapped_open, ReadsStopAtTheDocumentsEndLikePread)
{
    const std::string bytes = archive_bytes({{"/a", "unknown", "abcdef"}, {"/b", "unknown", "ghi"}});
    memory_file file{bytes};
    quillmar_reader reader = reader_of(file, bytes.size());
    quillmar_archive* opened = nullptr;
    char error[QUILLMAR_ERROR_SIZE] = "";
    ASSERT_EQ(quillmar_open_reader(&reader, "site", &opened, error, sizeof error), QUILLMAR_OK) << error;
    archive_ptr archive(opened);
    const quillmar_document* a = quillmar_find(archive.get(), "/a");
    // Zeroed so the comparison of got bytes never reads an indeterminate value.
    char buffer[16] = {};
    struct read_case {
        uint64_t offset;
        size_t size;
        int64_t got;
        std::string bytes;
    };
    // Offsets at or past the end give 0 rather than an error. UINT64_MAX shows that the offset
    // plus size does not wrap around, and a zero size reads nothing even at offset 0.
    const std::vector<read_case> cases = {
        {0, 6, 6, "abcdef"}, {0, 16, 6, "abcdef"}, {2, 3, 3, "cde"}, {4, 16, 2, "ef"},
        {6, 16, 0, ""},      {7, 16, 0, ""},       {UINT64_MAX, 16, 0, ""}, {0, 0, 0, ""},
    };
    for (const read_case& test : cases) {
        SCOPED_TRACE(test.offset);
        EXPECT_EQ(quillmar_document_read(archive.get(), a, test.offset, buffer, test.size, error, sizeof error),
                  test.got);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(test.got)), test.bytes);
    }
    // A document of another archive is refused, not read out of bounds.
    quillmar_archive* other = nullptr;
    // The second archive is opened through the same reader, so its document describes the same
    // bytes; it is still refused, and the reason carries the name of the archive asked, "site".
    ASSERT_EQ(quillmar_open_reader(&reader, "other", &other, error, sizeof error), QUILLMAR_OK);
    EXPECT_EQ(quillmar_document_read(archive.get(), quillmar_document_at(other, 0), 0, buffer, 16, error,
                                     sizeof error),
              -1);
    EXPECT_STREQ(error, "site: not a document of this archive");
    quillmar_close(other);
}

TEST(unmapped_open, TheReadersFailuresReachTheCallerWithItsReason)
{
    const std::string bytes = archive_bytes({{"/a", "unknown", "abcdef"}, {"/b.css", "text/css", "ghi"}});
    const uint64_t length = bytes.size();
    // The expected reasons below put document 1, /b.css, at content + 6, just after the 6 bytes of
    // /a. A failure at content + 7 therefore lies inside /b.css only, so the open and document 0
    // still succeed.
    const uint64_t content = 4 + 2 * 80;
    struct failure_case {
        std::string name;
        memory_file file;
        uint64_t length;
        std::string open_reason; // empty: the open succeeds
        std::string read_reason; // for document 1
    };
    // The trailer case shows the open reading the last 8 bytes at length - 8. With length + 10
    // claimed, that read lands at length + 2, past the real bytes, where read_memory gives 0 and
    // the open reports the file ending there.
    std::vector<failure_case> cases = {
        {"the trailer", {bytes, SIZE_MAX, length - 8}, length,
         "site: cannot read the file at position " + std::to_string(length - 8) + ": disk on fire", ""},
        {"a header", {bytes, SIZE_MAX, 90}, length, "site: cannot read the file at position 4: disk on fire", ""},
        {"a failure without a reason", {bytes, SIZE_MAX, 90, ""}, length,
         "site: cannot read the file at position 4: the reader failed", ""},
        {"a reader shorter than it says", {bytes}, length + 10,
         "site: cannot read the file at position " + std::to_string(length + 2) +
             ": the file ends at or before position " + std::to_string(length + 2),
         ""},
        {"a reader that gives more than asked", {bytes, SIZE_MAX, UINT64_MAX, "", 1}, length,
         "site: cannot read the file at position " + std::to_string(length - 8) +
             ": the reader gave 9 bytes for 8 asked",
         ""},
        {"a document's bytes", {bytes, SIZE_MAX, content + 7}, length, "",
         "site: document 1 (/b.css): cannot read the file at position " + std::to_string(content + 6) +
             ": disk on fire"},
    };
    for (failure_case& test : cases) {
        SCOPED_TRACE(test.name);
        quillmar_reader reader = reader_of(test.file, test.length);
        quillmar_archive* opened = nullptr;
        char error[QUILLMAR_ERROR_SIZE] = "";
        quillmar_status status = quillmar_open_reader(&reader, "site", &opened, error, sizeof error);
        // Wrapped even when the open failed; a null pointer is simply not closed.
        archive_ptr archive(opened);
        if (!test.open_reason.empty()) {
            EXPECT_EQ(status, QUILLMAR_CANNOT_OPEN);
            EXPECT_EQ(archive, nullptr);
            EXPECT_EQ(error, test.open_reason);
            continue;
        }
        ASSERT_EQ(status, QUILLMAR_OK) << error;
        char buffer[8];
        EXPECT_EQ(quillmar_document_read(archive.get(), quillmar_document_at(archive.get(), 0), 0, buffer,
                                         sizeof buffer, error, sizeof error),
                  6);
        EXPECT_EQ(quillmar_document_read(archive.get(), quillmar_document_at(archive.get(), 1), 0, buffer,
                                         sizeof buffer, error, sizeof error),
                  -1);
        EXPECT_EQ(error, test.read_reason);
        unsigned char digest[32];
        // Cleared so the digest's reason must be written by the failing digest call itself, not
        // left over from the read above.
        error[0] = '\0';
        EXPECT_EQ(quillmar_document_read_sha256(archive.get(), quillmar_document_at(archive.get(), 1), digest, error,
                                                sizeof error),
                  0);
        EXPECT_EQ(error, test.read_reason);
    }

    char error[QUILLMAR_ERROR_SIZE] = "";
    int sentinel = 0;
    // A non-null sentinel shows that a failed open writes nullptr to the caller's pointer.
    quillmar_archive* opened = reinterpret_cast<quillmar_archive*>(&sentinel);
    EXPECT_EQ(quillmar_open_reader(nullptr, nullptr, &opened, error, sizeof error), QUILLMAR_CANNOT_OPEN);
    EXPECT_EQ(opened, nullptr);
    EXPECT_STREQ(error, "the reader: cannot read: no reader given");
}

TEST(unmapped_open, RefusesDescriptorsThatCannotHoldAnArchive)
{
    temp_dir temp;
    make_tree(temp.path(), {{"folder/", ""}});
    char error[QUILLMAR_ERROR_SIZE] = "";
    quillmar_archive* opened = nullptr;
    // The reasons name the descriptor number when no name is given, and the given name otherwise.
    EXPECT_EQ(quillmar_open_descriptor(-1, nullptr, &opened, error, sizeof error), QUILLMAR_CANNOT_OPEN);
    EXPECT_EQ(opened, nullptr);
    EXPECT_STREQ(error, "descriptor -1: cannot open: Bad file descriptor");

    int folder = open((temp / "folder").c_str(), O_RDONLY);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(quillmar_open_descriptor(folder, "folder", &opened, error, sizeof error), QUILLMAR_CANNOT_OPEN);
    EXPECT_STREQ(error, "folder: cannot read: Is a directory");
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_EQ(quillmar_open_descriptor(pipe_ends[0], nullptr, &opened, error, sizeof error), QUILLMAR_CANNOT_OPEN);
    EXPECT_EQ(std::string(error), "descriptor " + std::to_string(pipe_ends[0]) + ": cannot read: not a regular file");
    // The caller's descriptors stay open.
    EXPECT_NE(fcntl(folder, F_GETFD), -1);
    close(folder);
    close(pipe_ends[0]);
    close(pipe_ends[1]);

    const std::string target = temp / "target";
    write_file(target, "no archive here at all");
    int descriptor = open(target.c_str(), O_RDONLY);
    // The file reads fine but holds no archive, which is a different status from a file that
    // cannot be read.
    EXPECT_EQ(quillmar_open_descriptor(descriptor, "target", &opened, error, sizeof error), QUILLMAR_NO_ARCHIVE);
    close(descriptor);

    // Open for writing only: every read fails, and the reason says why.
    write_file(target, archive_bytes({{"/a", "unknown", "abc"}}));
    // A write-only descriptor passes the earlier checks, so the refusal comes from the first read,
    // at the trailer position, with the system's reason.
    descriptor = open(target.c_str(), O_WRONLY);
    EXPECT_EQ(quillmar_open_descriptor(descriptor, "target", &opened, error, sizeof error), QUILLMAR_CANNOT_OPEN);
    EXPECT_EQ(std::string(error), "target: cannot read the file at position " +
                                      std::to_string(read_file(target).size() - 8) + ": Bad file descriptor");
    close(descriptor);
}

// The file is cut short and rewritten while the archive is open and another
// thread keeps reading it: each read gives the document's bytes or fails
// with a reason; a signal would end the test program.
TEST(unmapped_open, AFileCutShortOrRewrittenUnderTheReaderGivesErrorsNeverASignal)
{
    temp_dir temp;
    const std::string target = temp / "target";
    const std::string first = pattern(70000, 1);
    const std::string site = archive_bytes({{"/index.html", "text/html", first}, {"/b.css", "text/css", "body{}"}});
    write_file(target, site);
    char error[QUILLMAR_ERROR_SIZE] = "";
    quillmar_archive* by_path = nullptr;
    ASSERT_EQ(quillmar_open_unmapped(target.c_str(), &by_path, error, sizeof error), QUILLMAR_OK) << error;
    archive_ptr archive(by_path);
    // Read and write, so one descriptor both opens the second archive and truncates and rewrites
    // the file under both.
    int descriptor = open(target.c_str(), O_RDWR);
    ASSERT_GE(descriptor, 0);
    quillmar_archive* by_descriptor = nullptr;
    ASSERT_EQ(quillmar_open_descriptor(descriptor, target.c_str(), &by_descriptor, error, sizeof error),
              QUILLMAR_OK)
        << error;
    archive_ptr other(by_descriptor);
    const quillmar_document* page = quillmar_find(archive.get(), "/index.html");
    const uint64_t start = quillmar_document_position(archive.get(), page);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Each read asks for the whole page at offset 0: it must give all of it or fail. Failures are
    // counted but not asserted, since how many happen depends on timing; a short read is an error.
    std::thread reader([&] {
        std::vector<char> buffer(page->size);
        char reason[QUILLMAR_ERROR_SIZE];
        while (!done) {
            int64_t got =
                quillmar_document_read(archive.get(), page, 0, buffer.data(), buffer.size(), reason, sizeof reason);
            if (got < 0) {
                ++failures;
            } else if (got != page->size) {
                ADD_FAILURE() << "a short read of " << got << " bytes";
            }
        }
    });
    for (int round = 0; round < 200; ++round) {
        // Each round cuts the file 100 or more bytes into the page, then writes the whole site
        // back from offset 0, which restores the original length.
        ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(start + 100 + round)), 0);
        ASSERT_EQ(pwrite(descriptor, site.data(), site.size(), 0), static_cast<ssize_t>(site.size()));
    }
    done = true;
    reader.join();

    // Cut inside the page: what lies before the cut reads, the rest fails.
    ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(start + 100)), 0);
    for (quillmar_archive* cut : {archive.get(), other.get()}) {
        const quillmar_document* cut_page = quillmar_find(cut, "/index.html");
        char buffer[4096];
        // Exactly the bytes before the cut read; the larger read that crosses the cut fails whole
        // instead of coming back short.
        EXPECT_EQ(quillmar_document_read(cut, cut_page, 0, buffer, 100, error, sizeof error), 100);
        EXPECT_EQ(std::string(buffer, 100), first.substr(0, 100));
        EXPECT_EQ(quillmar_document_read(cut, cut_page, 0, buffer, sizeof buffer, error, sizeof error), -1);
        EXPECT_EQ(std::string(error), target + ": document 0 (/index.html): cannot read the file at position " +
                                          std::to_string(start) + ": the file ends at or before position " +
                                          std::to_string(start + 100));
        unsigned char digest[32];
        // /b.css lies wholly past the cut, so its digest fails with a reason naming it.
        EXPECT_EQ(quillmar_document_read_sha256(cut, quillmar_find(cut, "/b.css"), digest, error, sizeof error), 0);
        EXPECT_NE(std::string(error).find("document 1 (/b.css): cannot read the file at position"),
                  std::string::npos)
            << error;
    }

    // Rewritten in place with other bytes: the index stays as opened, the
    // bytes are the file's.
    const std::string second = pattern(70000, 9);
    const std::string rewritten =
        archive_bytes({{"/index.html", "text/html", second}, {"/b.css", "text/css", "BODY{}"}});
    // The paths, types and sizes are unchanged, so the index taken at open still matches; writing
    // from offset 0 also extends the cut file back to full length.
    ASSERT_EQ(pwrite(descriptor, rewritten.data(), rewritten.size(), 0), static_cast<ssize_t>(rewritten.size()));
    for (quillmar_archive* again : {archive.get(), other.get()}) {
        std::vector<char> buffer(page->size);
        ASSERT_EQ(quillmar_document_read(again, quillmar_find(again, "/index.html"), 0, buffer.data(), buffer.size(),
                                         error, sizeof error),
                  static_cast<int64_t>(page->size))
            << error;
        // The bytes are the new pattern, so nothing read before the rewrite is served again.
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), second);
    }
    // Both archives are still open here; they close when their archive_ptr wrappers go out of
    // scope.
    close(descriptor);
}

} // namespace
