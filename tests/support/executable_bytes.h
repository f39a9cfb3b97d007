#pragma once

// The smallest PE and ELF files whose headers say where an archive lies:
// test fixtures laid out field by field, with the positions of the fields a
// test damages. Real programs made by binutils are tested end to end.

#include <cstddef>
#include <cstdint>
#include <string>

// PE32: a 64-byte DOS header, the PE signature at 64, the COFF header at 68,
// a 224-byte optional header at 88 and one section header at 312. With a
// section, its raw data starts at 512 and takes section_bytes padded to 512;
// appended follows, then with signed_table 0 to 7 zero bytes up to a multiple
// of 8 and a 16-byte certificate table that ends the file.
std::string pe_file(const std::string& section_bytes, const std::string& appended, bool signed_table);

constexpr size_t PE_NEW_HEADER_FIELD = 0x3c;
constexpr size_t PE_SECTION_COUNT_FIELD = 70;
constexpr size_t PE_OPTIONAL_SIZE_FIELD = 84;
constexpr size_t PE_DIRECTORY_COUNT_FIELD = 88 + 92;
constexpr size_t PE_CERTIFICATES_FIELD = 88 + 128;      // position, then size
constexpr size_t PE_SECTION_VIRTUAL_SIZE_FIELD = 312 + 8;
constexpr size_t PE_SECTION_RAW_SIZE_FIELD = 312 + 16;
constexpr size_t PE_SECTION_RAW_FIELD = 312 + 20;
constexpr size_t PE_SECTION_DATA_AT = 512;

// ELF64, little-endian: the 64-byte header, the section's bytes at 64, then
// the section names and a table of three sections (none, .qsite,
// .shstrtab) at a multiple of 8. With more than 3 sections, unnamed ones
// come before .qsite, and the count and the names' index stand in section
// 0, as ELF has them for files of many sections.
std::string elf_file(const std::string& section_bytes, uint32_t section_count = 3);

constexpr size_t ELF_SECTION_TABLE_FIELD = 0x28; // 8 bytes
constexpr size_t ELF_SECTION_COUNT_FIELD = 0x3c; // 2 bytes
constexpr size_t ELF_NAMES_INDEX_FIELD = 0x3e;   // 2 bytes
constexpr size_t ELF_SECTION_DATA_AT = 64;
// Fields of the .qsite header, counted from the section table's start.
constexpr size_t ELF_QSITE_NAME_FIELD = 64;
constexpr size_t ELF_QSITE_OFFSET_FIELD = 64 + 24; // 8 bytes
constexpr size_t ELF_QSITE_SIZE_FIELD = 64 + 32;   // 8 bytes
constexpr size_t ELF_QSITE_TYPE_FIELD = 64 + 4;    // 4 bytes
// Section 0's size, which holds the count in a file of many sections.
constexpr size_t ELF_COUNT_IN_SECTION_0_FIELD = 32; // 8 bytes
