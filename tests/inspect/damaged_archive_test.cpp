// Damaged targets: each breaks one rule of the archive layout once. The
// library must give NULL and name the rule with its absolute position, and
// the tool must refuse the file without crashing (the asan build turns any
// stray read into a failure here).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive_detail.h"
#include "support/archive_fields.h"
#include "support/executable_bytes.h"
#include "support/run_linker.h"
#include "support/temp_tree.h"

namespace {

// Path of the quillmar-inspect binary, set by the build as a macro; every run() call below
// launches it with a command and the damaged target.
const char* const INSPECT = QUILLMAR_INSPECT;

// count at 0, headers at 4 and 84, content at 164 ("hello" then "body{}"),
// archive_length at 175 (value 175), magic at 179; 183 bytes in all.
std::string good_archive()
{
    // Each header takes 80 bytes (4 to 84, 84 to 164), and content offsets count from the content
    // area's start: "hello" is offset 0, size 5 (164 to 169), and "body{}" is offset 5, size 6
    // (169 to 175). Every case below changes one field of this archive, and its reason quotes
    // these positions.
    return archive_bytes({{"/index.html", "text/html", "hello"}, {"/css/main.css", "text/css", "body{}"}});
}
// Trailer positions in the 183-byte archive: 183 - 8 = 175 for the archive length and 183 - 4 =
// 179 for the magic.
constexpr size_t LENGTH_AT = 175;
constexpr size_t MAGIC_AT = 179;

// The bytes are taken by value, so each case patches its own copy and the good archive other cases
// start from stays unchanged.
std::string with_le32(std::string bytes, size_t position, uint32_t value)
{
    put_le32_at(bytes, position, value);
    return bytes;
}

// 1024 empty documents, one more than the limit of 1023 that the expected reason names.
std::string over_the_limit()
{
    std::vector<expected_document> documents(1024, expected_document{"/e", "unknown", ""});
    return archive_bytes(documents);
}

// Overwrites 22 bytes from the content-type field of document 1 with 'x', leaving no terminator
// there, so the header check fails on that field.
std::string unterminated_type()
{
    std::string bytes = good_archive();
    bytes.replace(header_at(1) + CONTENT_TYPE_FIELD, 22, std::string(22, 'x'));
    return bytes;
}

// Stores a 64-bit value as two little-endian 32-bit halves, low half first; for example 1 << 63
// writes 0 at position and 0x80000000 at position + 4.
std::string with_le64(std::string bytes, size_t position, uint64_t value)
{
    put_le32_at(bytes, position, static_cast<uint32_t>(value));
    put_le32_at(bytes, position + 4, static_cast<uint32_t>(value >> 32));
    return bytes;
}

// What a file whose headers lead to no archive is told: the last 4 bytes.
std::string no_magic(const std::string& bytes)
{
    uint32_t value = 0;
    // Reads the last 4 bytes as a little-endian 32-bit value. When one byte is cut from the good
    // archive, the magic moves up a byte, so 3322 reads as 3322 * 256 = 850432 at position 178.
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[bytes.size() - 4 + i])) << (8 * i);
    }
    return "no archive magic at the end: position " + std::to_string(bytes.size() - 4) + " holds " +
           std::to_string(value) + ", expected 3322";
}

// One damaged target: the bytes written to the file, the expected reason, and, for files holding
// two archives, where the damaged earlier archive ends.
struct damaged_case {
    const char* name;
    std::string bytes;
    std::string reason; // the whole reason after "FILE: ", or after "archive ending at position N: "
    size_t earlier_end; // when not 0: the last archive is fine, the one ending here is not
};

std::vector<damaged_case> damaged_cases()
{
    // Worked numbers for the count cases: the count field takes 4 bytes, so a length of 175 leaves
    // 171 bytes for headers, and each header takes 80. A count of 3 needs 240 bytes, and
    // 0xffffffff needs 343597383600, a product the reason shows unwrapped.
    const std::string good = good_archive();
    // A first run's archive whose count was damaged, then a second, good run.
    std::string bad_first = with_le32(good, COUNT_AT, 5) + good;
    // More worked numbers. "first byte cut" shifts the length field to 174 while it still says
    // 175. "offset wrapping around" shows 164 + 4294967295 = 4294967459. "gap between documents"
    // has document 0 end at 168, not 169. With a count of 1, content starts at 84, so document 0
    // ends at 89. In the last case, the 4 bytes before the archive hold the magic, but as an
    // archive ending at 4 they are too short.
    return {
        {"empty file", "", "too short for an archive: 0 bytes, an archive takes at least 12", 0},
        {"eleven bytes", good.substr(good.size() - 11), "too short for an archive: 11 bytes, an archive takes at least 12",
         0},
        {"last byte cut", good.substr(0, good.size() - 1),
         "no archive magic at the end: position 178 holds 850432, expected 3322", 0},
        {"magic changed", with_le32(good, MAGIC_AT, 3323),
         "no archive magic at the end: position 179 holds 3323, expected 3322", 0},
        {"length zero", with_le32(good, LENGTH_AT, 0),
         "archive length 0 at position 175 is smaller than the document count field", 0},
        {"length before the file's start", with_le32(good, LENGTH_AT, 176),
         "archive length 176 at position 175 is larger than the file: only 175 bytes precede it", 0},
        {"first byte cut", good.substr(1),
         "archive length 175 at position 174 is larger than the file: only 174 bytes precede it", 0},
        {"huge length", with_le32(good, LENGTH_AT, 0xffffffff),
         "archive length 4294967295 at position 175 is larger than the file: only 175 bytes precede it", 0},
        {"huge count", with_le32(good, COUNT_AT, 0xffffffff),
         "document count 4294967295 at position 0 does not fit: its headers take 343597383600 bytes, the archive "
         "length 175 leaves 171",
         0},
        {"count one too many", with_le32(good, COUNT_AT, 3),
         "document count 3 at position 0 does not fit: its headers take 240 bytes, the archive length 175 leaves 171",
         0},
        {"count over the limit", over_the_limit(), "document count 1024 at position 0 is larger than the limit of 1023",
         0},
        {"content type without terminator", unterminated_type(),
         "document 1 (/css/main.css), header at position 84: content type has no terminator", 0},
        {"size past the content area", with_le32(good, header_at(1) + CONTENT_SIZE_FIELD, 7),
         "document 1 (/css/main.css), header at position 84: its 7 bytes from position 169 run past the content "
         "area's end at position 175",
         0},
        {"offset wrapping around", with_le32(good, header_at(1) + CONTENT_OFFSET_FIELD, 0xffffffff),
         "document 1 (/css/main.css), header at position 84: its 6 bytes from position 4294967459 run past the "
         "content area's end at position 175",
         0},
        {"gap between documents", with_le32(good, header_at(0) + CONTENT_SIZE_FIELD, 4),
         "document 1 (/css/main.css), header at position 84: starts at position 169, but the documents before it "
         "end at position 168",
         0},
        {"overlapping documents", with_le32(good, header_at(1) + CONTENT_OFFSET_FIELD, 0),
         "document 1 (/css/main.css), header at position 84: starts at position 164, but the documents before it "
         "end at position 169",
         0},
        {"content left over", with_le32(good, header_at(1) + CONTENT_SIZE_FIELD, 5),
         "the documents end at position 174, but the content area ends at position 175", 0},
        {"count smaller than the headers", with_le32(good, COUNT_AT, 1),
         "the documents end at position 89, but the content area ends at position 175", 0},
        {"path with unprintable bytes", with_le32(archive_bytes({{"/\\\x7f\xff\t", "x", "a"}}), 4 + 72, 2),
         "document 0 (/\\\\x7f\\xff\\x09), header at position 4: its 2 bytes from position 84 run past the "
         "content area's end at position 85",
         0},
        {"earlier archive damaged", bad_first,
         "document count 5 at position 0 does not fit: its headers take 400 bytes, the archive length 175 leaves 171",
         183},
        {"bytes before the archive that look like magic", le32(3322) + good,
         "too short for an archive: 4 bytes, an archive takes at least 12", 4},
    };
}

// The last 4 bytes of a file whose .qsite section holds no archive, then why
// the section holds none: the reason names each place the reader looked.
std::string no_archive_anywhere(const std::string& bytes, const std::string& section_problem,
                                bool before_signature = false)
{
    // Turns no_magic's "no archive magic at the end: ..." into "no archive at the file's end:
    // ...", keeping its position and value. It then appends the section's problem, with "none
    // before the signature" between them for signed PE files.
    std::string end = no_magic(bytes);
    end.replace(0, std::string("no archive magic at the end").size(), "no archive at the file's end");
    return end + (before_signature ? "; none before the signature; " : "; ") + section_problem;
}

// Executables whose headers are damaged or hostile: none may send the reader
// outside the file. Headers that lead to no section named .qsite mean no
// archive at all; a .qsite section that holds none, or a section table the
// file's end cuts off, means a damaged file, so that a server does not take
// it for one never linked and serve a folder instead.
std::vector<damaged_case> damaged_executables()
{
    // Three base executables: a PE with the archive in its .qsite section, a signed PE with the
    // archive before the certificate table, and an ELF with the archive in .qsite.
    const std::string good = good_archive();
    const std::string pe_section = pe_file(good, "", false);
    const std::string pe_signed = pe_file("", good, true);
    const std::string elf = elf_file(good);
    // The ELF's section table is its last 3 entries of 64 bytes, so field positions inside the
    // .qsite entry are taken from this start.
    const size_t elf_table = elf.size() - 3 * 64;
    // Each of these headers leads to no .qsite section, so the reader only checks the file's last
    // 4 bytes. Their reason is filled in below from those bytes. In the first ELF case, the 32-bit
    // write puts 3 in the 16-bit section count and 5 in the names-section index above it, past the
    // 3 sections.
    std::vector<damaged_case> cases = {
        {"PE header past the file's end", with_le32(pe_section, PE_NEW_HEADER_FIELD, 0xffffffff), "", 0},
        {"PE section table past the file's end", with_le32(pe_section, PE_OPTIONAL_SIZE_FIELD, 0xffff), "", 0},
        {"PE certificate table past the file's end", with_le32(pe_signed, PE_CERTIFICATES_FIELD, 0xfffffff8), "", 0},
        {"PE certificate table of size 0", with_le32(pe_signed, PE_CERTIFICATES_FIELD + 4, 0), "", 0},
        {"PE certificate table ending before the file does", pe_signed + std::string(8, '\0'), "", 0},
        {"PE without a certificate table entry", with_le32(pe_signed, PE_DIRECTORY_COUNT_FIELD, 4), "", 0},
        {"PE with more than 7 bytes between archive and table", pe_file("", good + std::string(8, '\0'), true), "",
         0},
        {"ELF names in a section that does not exist", with_le32(elf, ELF_SECTION_COUNT_FIELD, 0x00050003), "", 0},
        {"ELF section name past the names", with_le32(elf, elf_table + ELF_QSITE_NAME_FIELD, 0xffffffff), "", 0},
    };
    // Each reason here is just the end-of-file magic check, computed from whatever the case's last
    // 4 bytes hold.
    for (damaged_case& damaged : cases) {
        damaged.reason = no_magic(damaged.bytes);
    }

    // A .qsite section that holds no archive.
    struct section_case {
        const char* name;
        std::string bytes;
        std::string problem;
        bool before_signature;
    };
    // Both cuts end 100 bytes into the section data. For the ELF, the section starts at 64, so the
    // file ends at 164 and takes the section table with it. For the PE, it starts at 512, so the
    // file ends at 612.
    const std::string elf_cut = elf.substr(0, ELF_SECTION_DATA_AT + 100);
    const std::string pe_cut = pe_section.substr(0, PE_SECTION_DATA_AT + 100);
    const std::string elf_table_at = std::to_string(elf_table);
    // Worked numbers: size 182 from 64 ends at 246, so the last 4 bytes sit at 242 and hold 850432
    // as above. ~7 is 18446744073709551608, whose sum with 183 wraps. 0xfffffe00 is 4294966784,
    // and a virtual size of 513 exceeds the 512 raw bytes.
    const std::vector<section_case> sections = {
        {"ELF section one byte short", with_le64(elf, elf_table + ELF_QSITE_SIZE_FIELD, good.size() - 1),
         "section .qsite, 182 bytes from position 64: no archive magic at its end: position 242 holds 850432, "
         "expected 3322",
         false},
        {"ELF section past the file's end", with_le64(elf, elf_table + ELF_QSITE_OFFSET_FIELD, 0x10000),
         "section .qsite, 183 bytes from position 65536, runs past the file's end at position " +
             std::to_string(elf.size()),
         false},
        {"ELF section wrapping around", with_le64(elf, elf_table + ELF_QSITE_OFFSET_FIELD, ~uint64_t{7}),
         "section .qsite, 183 bytes from position 18446744073709551608, runs past the file's end at position " +
             std::to_string(elf.size()),
         false},
        {"ELF section too short for an archive", with_le64(elf, elf_table + ELF_QSITE_SIZE_FIELD, 11),
         "section .qsite, 11 bytes from position 64, is too short for an archive, which takes at least 12", false},
        {"ELF section of type NOBITS", with_le32(elf, elf_table + ELF_QSITE_TYPE_FIELD, 8),
         "section .qsite holds no bytes in the file: its type is NOBITS", false},
        // ELF puts the section table last, so a cut through the section
        // takes the table with it.
        {"ELF file cut within the section", elf_cut,
         "the section table, 3 entries of 64 bytes from position " + elf_table_at +
             ", runs past the file's end at position 164",
         false},
        {"ELF section table past the file's end", with_le64(elf, ELF_SECTION_TABLE_FIELD, uint64_t{1} << 63),
         "the section table, 3 entries of 64 bytes from position 9223372036854775808, runs past the file's end at "
         "position " + std::to_string(elf.size()),
         false},
        {"ELF section count past the file's end", with_le32(elf, ELF_SECTION_COUNT_FIELD, 0x0002ffff),
         "the section table, 65535 entries of 64 bytes from position " + elf_table_at +
             ", runs past the file's end at position " + std::to_string(elf.size()),
         false},
        {"ELF count in section 0 past the limit",
         with_le64(elf_file(good, 4), elf_table + ELF_COUNT_IN_SECTION_0_FIELD, 65537),
         "too many sections: the table at position " + elf_table_at + " lists 65537, the reader walks at most 65536",
         false},
        {"PE file cut within the section", pe_cut,
         "section .qsite, 183 bytes from position 512, runs past the file's end at position 612", false},
        {"PE section data past the file's end", with_le32(pe_section, PE_SECTION_RAW_FIELD, 0xfffffe00),
         "section .qsite, 183 bytes from position 4294966784, runs past the file's end at position 1024", false},
        {"PE section larger than its raw data", with_le32(pe_section, PE_SECTION_VIRTUAL_SIZE_FIELD, 513),
         "section .qsite takes 513 bytes, more than its 512 bytes of raw data from position 512", false},
        {"PE section size wrapping around", with_le32(pe_section, PE_SECTION_VIRTUAL_SIZE_FIELD, 0xffffffff),
         "section .qsite takes 4294967295 bytes, more than its 512 bytes of raw data from position 512", false},
        {"PE signed, section one byte short",
         with_le32(pe_file(good, "", true), PE_SECTION_VIRTUAL_SIZE_FIELD, good.size() - 1),
         "section .qsite, 182 bytes from position 512: no archive magic at its end: position 690 holds 850432, "
         "expected 3322",
         true},
    };
    // Each section case expects the end-of-file reason first, then the section's problem, joined
    // by no_archive_anywhere.
    for (const section_case& section : sections) {
        cases.push_back({section.name, section.bytes,
                         no_archive_anywhere(section.bytes, section.problem, section.before_signature), 0});
    }

    // Where the magic is found, the archive there must be sound.
    const std::string one_byte_more = elf_file("X" + good);
    cases.push_back({"ELF section not filled by its archive", one_byte_more,
                     "archive in section .qsite: archive length 175 at position 240 does not fill the section, "
                     "which begins at position 64",
                     0});
    // The signed PE holds its archive from 512, so COUNT_AT there is absolute position 512. A
    // count of 5 needs 400 header bytes, more than the 171 left.
    const size_t signed_archive_at = 512;
    cases.push_back({"PE archive before the signature damaged",
                     with_le32(pe_signed, signed_archive_at + COUNT_AT, 5),
                     "archive before the signature: document count 5 at position 512 does not fit: its headers take "
                     "400 bytes, the archive length 175 leaves 171",
                     0});
    return cases;
}

// Each case is checked through every reader and through the tool. The file path, the in-memory
// buffer and the unmapped read must all give the same reason, the status call must say which kind
// of failure it is, and every tool command must fail without output.
TEST(damaged_archive, LibraryAndToolNameTheBrokenRule)
{
    temp_dir temp;
    std::vector<damaged_case> cases = damaged_cases();
    for (damaged_case& executable : damaged_executables()) {
        cases.push_back(std::move(executable));
    }
    for (const damaged_case& damaged : cases) {
        SCOPED_TRACE(damaged.name);
        // One path for all cases; write_file replaces the previous case's bytes.
        const std::string target = temp / "target.bin";
        write_file(target, damaged.bytes);
        // Full message as both library and tool report it: the path, then for an earlier archive
        // its end position, then the reason.
        std::string expected = target + ": ";
        if (damaged.earlier_end != 0) {
            expected += "archive ending at position " + std::to_string(damaged.earlier_end) + ": ";
        }
        expected += damaged.reason;

        // From the file and from memory alike.
        char error[QUILLMAR_ERROR_SIZE] = "";
        // For a damaged earlier archive, the last archive still opens and reports where it starts.
        // Only a second open ending at that position must fail.
        quillmar_archive* last = quillmar_open(target.c_str(), error, sizeof error);
        if (damaged.earlier_end != 0) {
            ASSERT_NE(last, nullptr) << error;
            ASSERT_TRUE(quillmar_archive_layout(last)->has_earlier);
            EXPECT_EQ(quillmar_archive_layout(last)->archive_start, damaged.earlier_end);
            quillmar_close(last);
            last = quillmar_open_ending_at(target.c_str(), damaged.earlier_end, error, sizeof error);
        }
        EXPECT_EQ(last, nullptr);
        EXPECT_EQ(std::string(error), expected);
        char from_memory[QUILLMAR_ERROR_SIZE] = "";
        // The memory and unmapped readers get the same end: the earlier archive's end, or
        // QUILLMAR_END_OF_FILE for the last archive.
        uint64_t end = damaged.earlier_end != 0 ? damaged.earlier_end : QUILLMAR_END_OF_FILE;
        EXPECT_EQ(quillmar_open_memory(target.c_str(), damaged.bytes.data(), damaged.bytes.size(), end, from_memory,
                                       sizeof from_memory),
                  nullptr);
        EXPECT_STREQ(from_memory, error);
        // Read without a map, the same checks give the same reason.
        char unmapped[QUILLMAR_ERROR_SIZE] = "";
        EXPECT_EQ(quillmar_open_unmapped_ending_at(target.c_str(), end, unmapped, sizeof unmapped), nullptr);
        EXPECT_STREQ(unmapped, error);

        // The status says which: a reason about the magic itself means that
        // none was found; any other, that the archive it leads to is broken.
        if (damaged.earlier_end == 0) {
            // Drops the "path: " prefix, the path's length plus 2.
            const std::string reason = std::string(error).substr(target.size() + 2);
            // Only reasons about finding the magic count as no archive; every other reason means a
            // damaged archive.
            const bool no_magic = reason.rfind("too short for an archive", 0) == 0 ||
                                  reason.rfind("no archive magic", 0) == 0;
            quillmar_archive* opened = nullptr;
            char status_error[QUILLMAR_ERROR_SIZE] = "";
            EXPECT_EQ(quillmar_open_path(target.c_str(), &opened, status_error, sizeof status_error),
                      no_magic ? QUILLMAR_NO_ARCHIVE : QUILLMAR_DAMAGED);
            EXPECT_EQ(opened, nullptr);
            EXPECT_STREQ(status_error, error);
        }

        // verify --all checks every archive, so it fails even when only the earlier one is
        // damaged.
        run_result verify_all = run(INSPECT, {"verify", "--all", target});
        EXPECT_EQ(verify_all.exit_status, 1);
        EXPECT_EQ(verify_all.err, "quillmar-inspect: " + expected + "\n");

        run_result verify = run(INSPECT, {"verify", target});
        run_result list = run(INSPECT, {"list", target});
        run_result extract = run(INSPECT, {"extract", target, temp / "out"});
        // Without --all, only the last archive is read, so a damaged earlier archive does not stop
        // these commands.
        if (damaged.earlier_end != 0) {
            EXPECT_EQ(verify.exit_status, 0) << verify.err;
            EXPECT_EQ(list.exit_status, 0) << list.err;
            EXPECT_EQ(extract.exit_status, 0) << extract.err;
            // Removes the extracted folder so the next case's file_exists check starts from
            // nothing.
            std::filesystem::remove_all(temp / "out");
        } else {
            EXPECT_EQ(verify.exit_status, 1);
            EXPECT_EQ(verify.out, "");
            EXPECT_EQ(verify.err, "quillmar-inspect: " + expected + "\n");
            EXPECT_EQ(list.exit_status, 1);
            EXPECT_EQ(list.out, "");
            EXPECT_EQ(extract.exit_status, 1);
            // A failed extract must not leave the output folder behind.
            EXPECT_FALSE(file_exists(temp / "out"));
        }
    }
}

// list --all prints the last archive (at 183) before it reaches the damaged earlier one at 0. It
// then stops with the earlier archive's reason and exit status 1, printing nothing for position 0.
TEST(damaged_archive, ListingAllStopsAtTheFirstDamagedArchive)
{
    temp_dir temp;
    const std::string good = good_archive();
    const std::string target = temp / "target.bin";
    write_file(target, with_le32(good, COUNT_AT, 5) + good);

    run_result list = run(INSPECT, {"list", "--all", target});
    EXPECT_EQ(list.exit_status, 1);
    EXPECT_EQ(list.out.rfind("archive at position 183:\n", 0), 0u) << list.out;
    EXPECT_EQ(list.out.find("archive at position 0:"), std::string::npos) << list.out;
    EXPECT_EQ(list.err, "quillmar-inspect: " + target +
                            ": archive ending at position 183: document count 5 at position 0 does not fit: its "
                            "headers take 400 bytes, the archive length 175 leaves 171\n");
}

} // namespace
