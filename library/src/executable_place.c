/* Finding the archive in an executable: the PE certificate table and the
   .qsite section of a PE or an ELF file. Each field is read by name with an
   explicit load in the file's byte order and checked against the file's
   length before it is used; sums are 64-bit, so no field can wrap one. */

#include "executable_place.h"

#include <string.h>

#include <quillmar/format.h>

static const unsigned char ARCHIVE_MAGIC_BYTES[] = {
    QUILLMAR_ARCHIVE_MAGIC & 0xffu, (QUILLMAR_ARCHIVE_MAGIC >> 8) & 0xffu, (QUILLMAR_ARCHIVE_MAGIC >> 16) & 0xffu,
    QUILLMAR_ARCHIVE_MAGIC >> 24};
#define MAGIC_SIZE QUILLMAR_MAGIC_SIZE
#define SMALLEST_ARCHIVE QUILLMAR_SMALLEST_ARCHIVE
#define MOST_SIGNING_PAD 7u

static const char SECTION_NAME[] = QUILLMAR_SECTION_NAME;

/* DOS and PE headers. */
#define DOS_NEW_HEADER_AT 0x3cu
#define COFF_HEADER_SIZE 20u
#define COFF_SECTION_COUNT_AT 2u
#define COFF_OPTIONAL_SIZE_AT 16u
#define OPTIONAL_MAGIC_PE32 0x10bu
#define OPTIONAL_MAGIC_PE32_PLUS 0x20bu
#define PE32_DIRECTORY_COUNT_AT 92u
#define PE32_PLUS_DIRECTORY_COUNT_AT 108u
#define SECURITY_DIRECTORY 4u
#define DIRECTORY_SIZE 8u
#define PE_SECTION_SIZE 40u
#define PE_SECTION_VIRTUAL_SIZE_AT 8u
#define PE_SECTION_RAW_SIZE_AT 16u
#define PE_SECTION_RAW_AT 20u

/* ELF headers, 32-bit and 64-bit. */
#define ELF_CLASS_AT 4u
#define ELF_DATA_AT 5u
#define ELF_CLASS_32 1u
#define ELF_CLASS_64 2u
#define ELF_DATA_LITTLE 1u
#define ELF_DATA_BIG 2u
#define ELF_SECTION_NO_BITS 8u
#define ELF_SECTION_INDEX_EXTENDED 0xffffu

typedef struct reader {
    quillmar_read_function read;
    const void* context;
    uint64_t length;
    int big_endian;
} reader;

/* Field positions that differ between ELF's two classes. */
typedef struct elf_layout {
    uint32_t section_table_at, section_entry_size_at, section_count_at, section_names_at;
    uint32_t section_header_size;
    uint32_t name_at, type_at, offset_at, size_at, link_at;
    uint32_t word_size; /* of offsets and sizes */
} elf_layout;

static const elf_layout ELF32 = {0x20, 0x2e, 0x30, 0x32, 40, 0, 4, 16, 20, 24, 4};
static const elf_layout ELF64 = {0x28, 0x3a, 0x3c, 0x3e, 64, 0, 4, 24, 32, 40, 8};

/* size bytes at position, only when they lie inside the file. */
static int read_bytes(const reader* from, uint64_t position, void* out, size_t size)
{
    return position <= from->length && size <= from->length - position &&
           from->read(from->context, position, out, size);
}

static int read_uint(const reader* from, uint64_t position, size_t size, uint64_t* value)
{
    unsigned char bytes[8];
    if (size > sizeof bytes || !read_bytes(from, position, bytes, size)) {
        return 0;
    }
    *value = 0;
    for (size_t i = 0; i < size; ++i) {
        size_t shift = from->big_endian ? size - 1 - i : i;
        *value |= (uint64_t)bytes[i] << (8 * shift);
    }
    return 1;
}

/* The archive's own fields are little-endian in every file. */
static int magic_ends_at(const reader* from, uint64_t end)
{
    unsigned char magic[MAGIC_SIZE];
    return end >= SMALLEST_ARCHIVE && read_bytes(from, end - MAGIC_SIZE, magic, sizeof magic) &&
           memcmp(magic, ARCHIVE_MAGIC_BYTES, sizeof magic) == 0;
}

/* ---- PE ---- */

typedef struct pe_file {
    uint64_t section_table;
    uint64_t section_count;
    int has_certificates;
    uint64_t certificates_at;
    uint64_t certificates_end;
} pe_file;

static int read_pe(const reader* from, pe_file* pe)
{
    unsigned char signature[4];
    uint64_t header_at, section_count, optional_size, optional_magic;
    if (!read_bytes(from, 0, signature, 2) || memcmp(signature, "MZ", 2) != 0 ||
        !read_uint(from, DOS_NEW_HEADER_AT, 4, &header_at) || !read_bytes(from, header_at, signature, 4) ||
        memcmp(signature, "PE\0\0", 4) != 0) {
        return 0;
    }
    uint64_t coff_at = header_at + 4;
    uint64_t optional_at = coff_at + COFF_HEADER_SIZE;
    if (!read_uint(from, coff_at + COFF_SECTION_COUNT_AT, 2, &section_count) ||
        !read_uint(from, coff_at + COFF_OPTIONAL_SIZE_AT, 2, &optional_size) ||
        !read_uint(from, optional_at, 2, &optional_magic)) {
        return 0;
    }
    uint64_t directory_count_at;
    if (optional_magic == OPTIONAL_MAGIC_PE32) {
        directory_count_at = PE32_DIRECTORY_COUNT_AT;
    } else if (optional_magic == OPTIONAL_MAGIC_PE32_PLUS) {
        directory_count_at = PE32_PLUS_DIRECTORY_COUNT_AT;
    } else {
        return 0;
    }
    pe->section_table = optional_at + optional_size;
    pe->section_count = section_count;
    pe->has_certificates = 0;

    /* The certificate table's entry holds a file position, not an address. */
    uint64_t directory_count, security_at = directory_count_at + 4 + SECURITY_DIRECTORY * DIRECTORY_SIZE;
    uint64_t certificates_at, certificates_size;
    if (security_at + DIRECTORY_SIZE <= optional_size &&
        read_uint(from, optional_at + directory_count_at, 4, &directory_count) &&
        directory_count > SECURITY_DIRECTORY && read_uint(from, optional_at + security_at, 4, &certificates_at) &&
        read_uint(from, optional_at + security_at + 4, 4, &certificates_size) && certificates_size != 0 &&
        certificates_at + certificates_size <= from->length) {
        pe->has_certificates = 1;
        pe->certificates_at = certificates_at;
        pe->certificates_end = certificates_at + certificates_size;
    }
    return 1;
}

/* Signing pads the file to a multiple of 8 with zero bytes before the
   table. The magic ends 0 to 7 zero bytes before it; its own last two bytes
   are zero and its first two are not, so at most one count fits. */
static int find_before_certificates(const reader* from, const pe_file* pe, quillmar_placement* placement)
{
    if (!pe->has_certificates || pe->certificates_end != from->length) {
        return 0;
    }
    for (uint64_t zeros = 0; zeros <= MOST_SIGNING_PAD && zeros <= pe->certificates_at; ++zeros) {
        uint64_t end = pe->certificates_at - zeros;
        unsigned char pad;
        if (zeros > 0 && (!read_bytes(from, end, &pad, 1) || pad != 0)) {
            return 0;
        }
        if (magic_ends_at(from, end)) {
            placement->place = QUILLMAR_PLACE_BEFORE_SIGNATURE;
            placement->start = 0;
            placement->end = end;
            return 1;
        }
    }
    return 0;
}

/* The archive is the section's first VirtualSize bytes; the rest of its raw
   data is padding to the file alignment. */
static int find_pe_section(const reader* from, const pe_file* pe, quillmar_placement* placement)
{
    for (uint64_t i = 0; i < pe->section_count; ++i) {
        uint64_t at = pe->section_table + i * PE_SECTION_SIZE;
        unsigned char name[8];
        uint64_t virtual_size, raw_size, raw_at;
        if (!read_bytes(from, at, name, sizeof name) ||
            !read_uint(from, at + PE_SECTION_VIRTUAL_SIZE_AT, 4, &virtual_size) ||
            !read_uint(from, at + PE_SECTION_RAW_SIZE_AT, 4, &raw_size) ||
            !read_uint(from, at + PE_SECTION_RAW_AT, 4, &raw_at)) {
            return 0;
        }
        if (memcmp(name, SECTION_NAME, sizeof SECTION_NAME) != 0) {
            continue;
        }
        if (virtual_size > raw_size || raw_at + virtual_size > from->length ||
            !magic_ends_at(from, raw_at + virtual_size)) {
            return 0;
        }
        placement->place = QUILLMAR_PLACE_SECTION;
        placement->start = raw_at;
        placement->end = raw_at + virtual_size;
        return 1;
    }
    return 0;
}

/* ---- ELF ---- */

static int find_elf_section(reader* from, quillmar_placement* placement)
{
    unsigned char ident[6];
    if (!read_bytes(from, 0, ident, sizeof ident) || memcmp(ident, "\x7f" "ELF", 4) != 0) {
        return 0;
    }
    const elf_layout* elf;
    if (ident[ELF_CLASS_AT] == ELF_CLASS_32) {
        elf = &ELF32;
    } else if (ident[ELF_CLASS_AT] == ELF_CLASS_64) {
        elf = &ELF64;
    } else {
        return 0;
    }
    if (ident[ELF_DATA_AT] != ELF_DATA_LITTLE && ident[ELF_DATA_AT] != ELF_DATA_BIG) {
        return 0;
    }
    from->big_endian = ident[ELF_DATA_AT] == ELF_DATA_BIG;

    uint64_t table_at, entry_size, count, names_index;
    if (!read_uint(from, elf->section_table_at, elf->word_size, &table_at) ||
        !read_uint(from, elf->section_entry_size_at, 2, &entry_size) ||
        !read_uint(from, elf->section_count_at, 2, &count) ||
        !read_uint(from, elf->section_names_at, 2, &names_index) || table_at == 0 ||
        entry_size < elf->section_header_size) {
        return 0;
    }
    /* Past 0xff00 sections the real count and the names' index move into
       section 0. */
    if (count == 0 && !read_uint(from, table_at + elf->size_at, elf->word_size, &count)) {
        return 0;
    }
    if (names_index == ELF_SECTION_INDEX_EXTENDED && !read_uint(from, table_at + elf->link_at, 4, &names_index)) {
        return 0;
    }
    /* A table that does not fit in the file is refused before it is walked. */
    if (table_at > from->length || count > (from->length - table_at) / entry_size || names_index >= count) {
        return 0;
    }

    uint64_t names_header = table_at + names_index * entry_size;
    uint64_t names_at, names_size;
    if (!read_uint(from, names_header + elf->offset_at, elf->word_size, &names_at) ||
        !read_uint(from, names_header + elf->size_at, elf->word_size, &names_size) || names_at > from->length ||
        names_size > from->length - names_at) {
        return 0;
    }
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t header = table_at + i * entry_size;
        uint64_t name_at, type, offset, size;
        char name[sizeof SECTION_NAME];
        if (!read_uint(from, header + elf->name_at, 4, &name_at) || !read_uint(from, header + elf->type_at, 4, &type)) {
            return 0;
        }
        if (name_at > names_size || sizeof name > names_size - name_at ||
            !read_bytes(from, names_at + name_at, name, sizeof name) || memcmp(name, SECTION_NAME, sizeof name) != 0) {
            continue;
        }
        if (type == ELF_SECTION_NO_BITS || !read_uint(from, header + elf->offset_at, elf->word_size, &offset) ||
            !read_uint(from, header + elf->size_at, elf->word_size, &size) || offset > from->length ||
            size > from->length - offset || !magic_ends_at(from, offset + size)) {
            return 0;
        }
        placement->place = QUILLMAR_PLACE_SECTION;
        placement->start = offset;
        placement->end = offset + size;
        return 1;
    }
    return 0;
}

int quillmar_find_placement(quillmar_read_function read, const void* context, uint64_t length,
                            quillmar_placement* placement)
{
    reader from = {read, context, length, 0};
    pe_file pe;
    int is_pe = read_pe(&from, &pe);
    placement->signed_before = 0;
    /* The last link run's archive wins over one in a section. */
    if (magic_ends_at(&from, length)) {
        placement->place = QUILLMAR_PLACE_END;
        placement->start = 0;
        placement->end = length;
        placement->signed_before = is_pe && pe.has_certificates && pe.certificates_end < length;
        return 1;
    }
    if (is_pe) {
        return find_before_certificates(&from, &pe, placement) || find_pe_section(&from, &pe, placement);
    }
    return find_elf_section(&from, placement);
}
