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
    bool hides_section; // a .qsite section holds an archive too
};

TEST(archive_place, FindsTheArchiveWhereEachReleaseStepLeavesIt)
{
    const std::string site = archive_bytes({{"/index.html", "text/html", "hello"}});
    const std::string later = archive_bytes({{"/index.html", "text/html", "later"}, {"/a", "unknown", ""}});
    const uint64_t pe_end = 1024; // headers and one section of raw data
    std::vector<place_case> cases = {
        {"ELF section", elf_file(site), QUILLMAR_PLACE_SECTION, ELF_SECTION_DATA_AT, false, false},
        {"ELF section, then a link run", elf_file(site) + later, QUILLMAR_PLACE_END, elf_file(site).size(), false,
         true},
        {"PE section", pe_file(site, "", false), QUILLMAR_PLACE_SECTION, PE_SECTION_DATA_AT, false, false},
        {"PE section, then signed", pe_file(site, "", true), QUILLMAR_PLACE_SECTION, PE_SECTION_DATA_AT, false,
         false},
        {"PE signed, then a link run", pe_file(site, "", true) + later, QUILLMAR_PLACE_END, pe_end + 16, true, true},
    };
    // Every count of pad bytes that signing may add before its table.
    for (size_t filler = 0; filler < 8; ++filler) {
        cases.push_back({"PE linked, then signed, " + std::to_string(filler) + " filler bytes",
                         pe_file(site, std::string(filler, 'f') + later, true), QUILLMAR_PLACE_BEFORE_SIGNATURE,
                         pe_end + filler, false, true});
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
        // The archive read hides the section's until strip drops it.
        std::string warnings;
        if (test.signed_before) {
            warnings += "quillmar-inspect: " + target +
                        ": warning: the archive follows the certificate table, so the signature no longer covers the "
                        "file: link first, then sign\n";
        }
        if (test.hides_section) {
            warnings += "quillmar-inspect: " + target + ": warning: another archive lies in section .qsite, hidden by "
                        "the one " + quillmar_place_name(test.place) + "\n";
        }
        EXPECT_EQ(verify.err, warnings);
    }
}

// Both ELF classes in both byte orders, as binutils writes them: the
// section's bytes are the archive, whose own fields stay little-endian.
TEST(archive_place, FindsTheSectionInEveryElfClassAndByteOrder)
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

// An archive appended to a program whose .qsite section holds one hides the
// section's until strip drops it: list --all and verify --all show both,
// and verify warns. A section that holds none is damaged, yet only a
// warning while an earlier place holds an archive.
TEST(archive_place, EveryPlaceThatHoldsAnArchiveIsShown)
{
    temp_dir temp;
    const std::string section = archive_bytes({{"/index.html", "text/html", "hello"}});
    const std::string earlier = archive_bytes({{"/a.js", "text/javascript", "a"}});
    const std::string later = archive_bytes({{"/index.html", "text/html", "later"}});
    const std::string program = elf_file(section);
    const std::string target = temp / "app";
    write_file(target, program + earlier + later);
    const std::string later_at = std::to_string(program.size() + earlier.size());
    const std::string earlier_at = std::to_string(program.size());

    struct place_row {
        quillmar_place place;
        quillmar_status status;
        std::string content_or_reason;
    };
    const std::vector<place_row> rows = {
        {QUILLMAR_PLACE_END, QUILLMAR_OK, "later"},
        {QUILLMAR_PLACE_BEFORE_SIGNATURE, QUILLMAR_NO_ARCHIVE, target + ": no archive before a signature"},
        {QUILLMAR_PLACE_SECTION, QUILLMAR_OK, "hello"},
        {static_cast<quillmar_place>(3), QUILLMAR_NO_ARCHIVE, target + ": 3 is not a place the reader knows"},
    };
    for (const place_row& row : rows) {
        SCOPED_TRACE(quillmar_place_name(row.place));
        quillmar_archive* archive = nullptr;
        char error[QUILLMAR_ERROR_SIZE] = "";
        ASSERT_EQ(quillmar_open_place(target.c_str(), row.place, &archive, error, sizeof error), row.status) << error;
        if (row.status != QUILLMAR_OK) {
            EXPECT_EQ(archive, nullptr);
            EXPECT_EQ(error, row.content_or_reason);
            continue;
        }
        EXPECT_EQ(quillmar_archive_place(archive), row.place);
        const quillmar_document* page = quillmar_find(archive, "/index.html");
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(std::string(static_cast<const char*>(page->data), page->size), row.content_or_reason);
        quillmar_close(archive);
    }
    EXPECT_STREQ(quillmar_place_name(static_cast<quillmar_place>(3)), "an unknown place");

    const std::string hidden =
        "quillmar-inspect: " + target + ": warning: another archive lies in section .qsite, hidden by the one at the "
        "file's end\n";
    run_result verify = run(INSPECT, {"verify", target});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    EXPECT_EQ(verify.out, "well-formed archive at position " + later_at + " (at the file's end): 1 document, 5 bytes\n");
    EXPECT_EQ(verify.err, hidden);

    run_result verify_all = run(INSPECT, {"verify", "--all", target});
    EXPECT_EQ(verify_all.exit_status, 0) << verify_all.err;
    EXPECT_EQ(verify_all.out, "well-formed archive at position " + later_at +
                                  " (at the file's end): 1 document, 5 bytes\n"
                                  "well-formed archive at position " + earlier_at + ": 1 document, 1 byte\n"
                                  "well-formed archive at position 64 (in section .qsite): 1 document, 5 bytes\n");
    EXPECT_EQ(verify_all.err, hidden);

    run_result list_all = run(INSPECT, {"list", "--all", target});
    EXPECT_EQ(list_all.exit_status, 0) << list_all.err;
    EXPECT_EQ(list_all.out, "archive at position " + later_at + ":\n"
                            "path         type       size  offset\n"
                            "/index.html  text/html     5       0\n"
                            "total: 1 document, 5 bytes (at the file's end)\n"
                            "\n"
                            "archive at position " + earlier_at + ":\n"
                            "path   type             size  offset\n"
                            "/a.js  text/javascript     1       0\n"
                            "total: 1 document, 1 byte\n"
                            "\n"
                            "archive at position 64:\n"
                            "path         type       size  offset\n"
                            "/index.html  text/html     5       0\n"
                            "total: 1 document, 5 bytes (in section .qsite)\n");

    // A section one byte short behind a link run: the link run's archive
    // opens, and the section is a warning, or with --all a failure.
    std::string short_section = program;
    const size_t table_at = program.size() - 3 * 64;
    put_le32_at(short_section, table_at + ELF_QSITE_SIZE_FIELD, static_cast<uint32_t>(section.size() - 1));
    write_file(target, short_section + later);
    const std::string problem = "section .qsite, 96 bytes from position 64: no archive magic at its end: position "
                                "156 holds 850432, expected 3322";
    quillmar_archive* read = nullptr;
    char error[QUILLMAR_ERROR_SIZE] = "";
    ASSERT_EQ(quillmar_open_path(target.c_str(), &read, error, sizeof error), QUILLMAR_OK) << error;
    EXPECT_EQ(quillmar_archive_place(read), QUILLMAR_PLACE_END);
    quillmar_close(read);
    EXPECT_EQ(quillmar_open_place(target.c_str(), QUILLMAR_PLACE_SECTION, &read, error, sizeof error),
              QUILLMAR_DAMAGED);
    EXPECT_EQ(error, target + ": " + problem);

    verify = run(INSPECT, {"verify", target});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    EXPECT_EQ(verify.err, "quillmar-inspect: " + target + ": warning: " + problem + "\n");
    verify_all = run(INSPECT, {"verify", "--all", target});
    EXPECT_EQ(verify_all.exit_status, 1);
    EXPECT_EQ(verify_all.err, "quillmar-inspect: " + target + ": " + problem + "\n");
}

// ELF moves the count of a file's sections into section 0 when it has many.
// The reader walks up to 65,536 of them reading the table in blocks, so a
// crafted count costs a few reads, not several per entry.
TEST(archive_place, ManySectionsAreReadInBlocks)
{
    temp_dir temp;
    const std::string target = temp / "many.elf";
    write_file(target, elf_file(archive_bytes({{"/index.html", "text/html", "hello"}}), 65536));
    char error[QUILLMAR_ERROR_SIZE] = "";
    quillmar_archive* archive = quillmar_open(target.c_str(), error, sizeof error);
    ASSERT_NE(archive, nullptr) << error;
    EXPECT_EQ(quillmar_archive_place(archive), QUILLMAR_PLACE_SECTION);
    quillmar_close(archive);

#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker cannot run under strace";
#endif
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
