#include "support/executable_bytes.h"

#include <cstdint>

#include "support/archive_bytes.h"

static std::string le16(uint16_t value)
{
    return std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
}

static std::string le64(uint64_t value)
{
    return le32(static_cast<uint32_t>(value)) + le32(static_cast<uint32_t>(value >> 32));
}

static std::string padded(std::string bytes, size_t multiple)
{
    bytes.resize((bytes.size() + multiple - 1) / multiple * multiple, '\0');
    return bytes;
}

std::string pe_file(const std::string& section_bytes, const std::string& appended, bool signed_table)
{
    const bool has_section = !section_bytes.empty();
    std::string dos = "MZ" + std::string(0x3a, '\0') + le32(64); // e_lfanew
    std::string coff = le16(0x14c)                                  // Machine: i386
                       + le16(has_section ? 1 : 0)                  // NumberOfSections
                       + le32(0) + le32(0) + le32(0)                // time, symbols
                       + le16(224)                                  // SizeOfOptionalHeader
                       + le16(0x102);                               // Characteristics: executable, 32-bit
    std::string optional = le16(0x10b) + std::string(90, '\0') // Magic: PE32, then fields no reader here needs
                           + le32(16)                           // NumberOfRvaAndSizes
                           + std::string(16 * 8, '\0');         // data directories
    std::string section = ".qsite" + std::string(2, '\0')                         // Name
                          + le32(static_cast<uint32_t>(section_bytes.size()))    // VirtualSize
                          + le32(0x1000)                                         // VirtualAddress
                          + le32(static_cast<uint32_t>(padded(section_bytes, 512).size())) // SizeOfRawData
                          + le32(512)                                            // PointerToRawData
                          + std::string(16, '\0');                               // relocations, flags
    std::string file = dos + "PE" + std::string(2, '\0') + coff + optional + section;
    file = padded(file, 512) + padded(section_bytes, 512) + appended;
    if (signed_table) {
        file = padded(file, 8);
        const std::string table = le32(16) + le16(0x200) + le16(2) + std::string(8, '\x5a'); // WIN_CERTIFICATE
        put_le32_at(file, PE_CERTIFICATES_FIELD, static_cast<uint32_t>(file.size()));
        put_le32_at(file, PE_CERTIFICATES_FIELD + 4, static_cast<uint32_t>(table.size()));
        file += table;
    }
    return file;
}

std::string elf_file(const std::string& section_bytes, uint32_t section_count)
{
    const std::string names = std::string(1, '\0') + ".qsite" + '\0' + ".shstrtab" + '\0';
    const uint64_t names_at = ELF_SECTION_DATA_AT + section_bytes.size();
    const uint64_t table_at = (names_at + names.size() + 7) / 8 * 8;
    const bool extended = section_count > 3;
    const uint32_t names_index = section_count - 1;
    auto section_header = [](uint32_t name, uint32_t type, uint64_t offset, uint64_t size, uint32_t link) {
        return le32(name) + le32(type)          // sh_name, sh_type
               + le64(0) + le64(0)              // sh_flags, sh_addr
               + le64(offset) + le64(size)      // sh_offset, sh_size
               + le32(link) + le32(0)           // sh_link, sh_info
               + le64(1) + le64(0);             // sh_addralign, sh_entsize
    };
    std::string header = "\x7f" "ELF" + std::string{2, 1, 1} // 64-bit, little-endian, version 1
                         + std::string(9, '\0')                 // ABI and padding
                         + le16(2) + le16(62) + le32(1)         // e_type: executable, e_machine: x86-64, e_version
                         + le64(0) + le64(0)                    // e_entry, e_phoff
                         + le64(table_at)                       // e_shoff
                         + le32(0) + le16(64)                   // e_flags, e_ehsize
                         + le16(56) + le16(0)                   // e_phentsize, e_phnum
                         + le16(64)                             // e_shentsize
                         + le16(extended ? 0 : 3)               // e_shnum: in section 0 when extended
                         + le16(extended ? 0xffff : 2);         // e_shstrndx: in section 0 when extended
    std::string file = header + section_bytes + names;
    file.resize(table_at, '\0');
    // Section 0 holds the count and the names' index when they do not fit.
    file += section_header(0, 0, 0, extended ? section_count : 0, extended ? names_index : 0);
    file += std::string(64 * static_cast<size_t>(section_count - 3), '\0');       // unnamed, of type NULL
    file += section_header(1, 1, ELF_SECTION_DATA_AT, section_bytes.size(), 0); // .qsite, PROGBITS
    file += section_header(8, 3, names_at, names.size(), 0);                   // .shstrtab, STRTAB
    return file;
}
