// Where the library finds an archive once a release step has been at the
// file: strip drops an appended archive but keeps a .qsite section, and
// signing puts a certificate table after an appended one. The fixtures are
// the smallest headers that say so; tests/library/read_self_test.cpp and
// scripts/test-pipeline.sh run binutils, a signer and Wine on real programs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "archive_detail.h"
#include "support/archive_bytes.h"
#include "support/executable_bytes.h"
#include "support/run_linker.h"
#include "support/temp_tree.h"

namespace {

const char* const INSPECT = QUILLMAR_INSPECT;

struct place_case {
    std::string name;
    std::string bytes;
    quillmar_place place;
    uint64_t archive_start;
    bool signed_before;
};

TEST(ArchivePlaceTest, FindsTheArchiveWhereEachReleaseStepLeavesIt)
{
    const std::string site = archive_bytes({{"/index.html", "text/html", "hello"}});
    const std::string later = archive_bytes({{"/index.html", "text/html", "later"}, {"/a", "unknown", ""}});
    const uint64_t pe_end = 1024; // headers and one section of raw data
    std::vector<place_case> cases = {
        {"ELF section", elf_file(site), QUILLMAR_PLACE_SECTION, ELF_SECTION_DATA_AT, false},
        {"ELF section, then a link run", elf_file(site) + later, QUILLMAR_PLACE_END, elf_file(site).size(), false},
        {"PE section", pe_file(site, "", false), QUILLMAR_PLACE_SECTION, PE_SECTION_DATA_AT, false},
        {"PE section, then signed", pe_file(site, "", true), QUILLMAR_PLACE_SECTION, PE_SECTION_DATA_AT, false},
        {"PE signed, then a link run", pe_file(site, "", true) + later, QUILLMAR_PLACE_END, pe_end + 16, true},
    };
    // Every count of pad bytes that signing may add before its table.
    for (size_t filler = 0; filler < 8; ++filler) {
        cases.push_back({"PE linked, then signed, " + std::to_string(filler) + " filler bytes",
                         pe_file(site, std::string(filler, 'f') + later, true), QUILLMAR_PLACE_BEFORE_SIGNATURE,
                         pe_end + filler, false});
    }

    temp_dir temp;
    for (const place_case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string target = temp / "target";
        write_file(target, test.bytes);
        char error[QUILLMAR_ERROR_SIZE] = "";
        quillmar_archive* from_file = quillmar_open(target.c_str(), error, sizeof error);
        quillmar_archive* from_memory =
            quillmar_open_memory("memory", test.bytes.data(), test.bytes.size(), QUILLMAR_END_OF_FILE, error,
                                 sizeof error);
        for (quillmar_archive* archive : {from_file, from_memory}) {
            ASSERT_NE(archive, nullptr) << error;
            EXPECT_EQ(quillmar_archive_place(archive), test.place);
            const quillmar_layout* layout = quillmar_archive_layout(archive);
            EXPECT_EQ(layout->archive_start, test.archive_start);
            EXPECT_FALSE(layout->has_earlier);
            const quillmar_document* page = quillmar_find(archive, "/index.html");
            ASSERT_NE(page, nullptr);
            EXPECT_EQ(std::string(static_cast<const char*>(page->data), page->size),
                      test.place == QUILLMAR_PLACE_SECTION ? "hello" : "later");
            quillmar_close(archive);
        }

        run_result verify = run(INSPECT, {"verify", target});
        EXPECT_EQ(verify.exit_status, 0) << verify.err;
        EXPECT_EQ(verify.out, "well-formed archive at position " + std::to_string(test.archive_start) + " (" +
                                  quillmar_place_name(test.place) + "): " +
                                  (test.place == QUILLMAR_PLACE_SECTION ? "1 document, 5 bytes\n"
                                                                        : "2 documents, 5 bytes\n"));
        EXPECT_EQ(verify.err, test.signed_before
                                  ? "quillmar-inspect: " + target +
                                        ": warning: the archive follows the certificate table, so the signature no "
                                        "longer covers the file: link first, then sign\n"
                                  : "");
    }
}

// Both ELF classes in both byte orders, as binutils writes them: the
// section's bytes are the archive, whose own fields stay little-endian.
TEST(ArchivePlaceTest, FindsTheSectionInEveryElfClassAndByteOrder)
{
    temp_dir temp;
    const std::string site = temp / "site.qar";
    write_file(site, archive_bytes({{"/index.html", "text/html", "hello"}}));
    for (const char* format : {"elf32-little", "elf32-big", "elf64-little", "elf64-big"}) {
        SCOPED_TRACE(format);
        const std::string object = temp / (std::string(format) + ".o");
        run_result made =
            run("objcopy", {"-I", "binary", "-O", format, "--rename-section", ".data=.qsite", site, object});
        ASSERT_EQ(made.exit_status, 0) << made.err;
        char error[QUILLMAR_ERROR_SIZE] = "";
        quillmar_archive* archive = quillmar_open(object.c_str(), error, sizeof error);
        ASSERT_NE(archive, nullptr) << error;
        EXPECT_EQ(quillmar_archive_place(archive), QUILLMAR_PLACE_SECTION);
        const quillmar_document* page = quillmar_find(archive, "/index.html");
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(std::string(static_cast<const char*>(page->data), page->size), "hello");
        quillmar_close(archive);
    }
}

// ELF moves the count of a file's sections into section 0 when it has many.
// The reader walks up to 65,536 of them reading the table in blocks, so a
// crafted count costs a few reads, not several per entry.
TEST(ArchivePlaceTest, ManySectionsAreReadInBlocks)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker cannot run under strace";
#endif
    temp_dir temp;
    const std::string target = temp / "many.elf";
    write_file(target, elf_file(archive_bytes({{"/index.html", "text/html", "hello"}}), 65536));
    char error[QUILLMAR_ERROR_SIZE] = "";
    quillmar_archive* archive = quillmar_open(target.c_str(), error, sizeof error);
    ASSERT_NE(archive, nullptr) << error;
    EXPECT_EQ(quillmar_archive_place(archive), QUILLMAR_PLACE_SECTION);
    quillmar_close(archive);

    if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    const std::string counts = temp / "counts";
    run_result verify = run("strace", {"-f", "-c", "-o", counts, "-e", "trace=pread64", INSPECT, "verify", target});
    ASSERT_EQ(verify.exit_status, 0) << verify.err;
    // "% time  seconds  usecs/call  calls  [errors]  syscall", one line a call.
    long reads = -1;
    std::istringstream lines(read_file(counts));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) {
            words.push_back(word);
        }
        if (words.size() >= 5 && words.back() == "pread64") {
            reads = std::stol(words[3]);
        }
    }
    // 4 MiB of table in 64 KiB blocks, and the headers around it.
    EXPECT_GT(reads, 0) << read_file(counts);
    EXPECT_LT(reads, 200) << read_file(counts);
}

} // namespace
