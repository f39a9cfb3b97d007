/* Finding the archive in an executable: the PE certificate table and the
   .qsite section of a PE or an ELF file. Each field is read by name with an
   explicit load in the file's byte order and checked against the file's
   length before it is used; sums are 64-bit, so no field can wrap one.
   Section tables are read in blocks, so that a table of many sections costs
   a few reads and not several per entry. */

#include "executable_place.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quillmar/format.h>

static const unsigned char ARCHIVE_MAGIC_BYTES[] = {
    QUILLMAR_ARCHIVE_MAGIC & 0xffu, (QUILLMAR_ARCHIVE_MAGIC >> 8) & 0xffu, (QUILLMAR_ARCHIVE_MAGIC >> 16) & 0xffu,
    QUILLMAR_ARCHIVE_MAGIC >> 24};
#define ARCHIVE_MAGIC QUILLMAR_ARCHIVE_MAGIC
#define MAGIC_SIZE QUILLMAR_MAGIC_SIZE
#define SMALLEST_ARCHIVE QUILLMAR_SMALLEST_ARCHIVE
#define MOST_SIGNING_PAD 7u

static const char SECTION_NAME[] = QUILLMAR_SECTION_NAME;

/* Tables are read this many bytes at a time, and a section table may list
   this many sections at most: enough for any program, and a bound on the
   work a crafted count can ask for. */
#define TABLE_BLOCK_SIZE 65536u
#define MOST_SECTIONS 65536u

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
#define PE_SECTION_NAME_SIZE 8u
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
#define ELF_LARGEST_SECTION_HEADER 64u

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

/* A window on a table: the bytes from position at, read in one go. */
typedef struct block {
    unsigned char* bytes;
    size_t capacity;
    uint64_t at;
    size_t size;
} block;

/* size bytes at position, only when they lie inside the file. */
static int read_bytes(const reader* from, uint64_t position, void* out, size_t size)
{
    return position <= from->length && size <= from->length - position &&
           from->read(from->context, position, out, size);
}

static uint64_t load_uint(const reader* from, const unsigned char* bytes, size_t size)
{
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
        size_t shift = from->big_endian ? size - 1 - i : i;
        value |= (uint64_t)bytes[i] << (8 * shift);
    }
    return value;
}

static int read_uint(const reader* from, uint64_t position, size_t size, uint64_t* value)
{
    unsigned char bytes[8];
    if (size > sizeof bytes || !read_bytes(from, position, bytes, size)) {
        return 0;
    }
    *value = load_uint(from, bytes, size);
    return 1;
}

/* size bytes at position of a table that ends at limit, through the block:
   when the block does not hold them, it is refilled from position with as
   much of the table as it takes. A table whose entries are spaced wider
   than half a block is read an entry at a time, since a block would hold
   little else than the space between them. NULL on a failed read. */
static const unsigned char* table_bytes(const reader* from, block* window, uint64_t position, size_t size,
                                        uint64_t limit, uint64_t spacing)
{
    if (position >= window->at && position - window->at <= window->size &&
        size <= window->size - (position - window->at)) {
        return window->bytes + (position - window->at);
    }
    if (position > limit || size > limit - position || size > window->capacity) {
        return NULL;
    }
    uint64_t wanted = limit - position;
    if (wanted > window->capacity) {
        wanted = window->capacity;
    }
    if (spacing > window->capacity / 2) {
        wanted = size;
    }
    if (!read_bytes(from, position, window->bytes, (size_t)wanted)) {
        window->size = 0;
        return NULL;
    }
    window->at = position;
    window->size = (size_t)wanted;
    return window->bytes;
}

/* A block of TABLE_BLOCK_SIZE bytes, or of fallback's when memory is short:
   the walk then takes more reads, never a different path. */
static void start_block(block* window, unsigned char* fallback, size_t fallback_size)
{
    window->bytes = malloc(TABLE_BLOCK_SIZE);
    window->capacity = TABLE_BLOCK_SIZE;
    if (window->bytes == NULL) {
        window->bytes = fallback;
        window->capacity = fallback_size;
    }
    window->at = 0;
    window->size = 0;
}

static void end_block(block* window, const unsigned char* fallback)
{
    if (window->bytes != fallback) {
        free(window->bytes);
    }
}

/* The archive's own fields are little-endian in every file. */
static int magic_ends_at(const reader* from, uint64_t end)
{
    unsigned char magic[MAGIC_SIZE];
    return end >= SMALLEST_ARCHIVE && read_bytes(from, end - MAGIC_SIZE, magic, sizeof magic) &&
           memcmp(magic, ARCHIVE_MAGIC_BYTES, sizeof magic) == 0;
}

/* A section named .qsite was found: held when its last 4 bytes are the
   magic, else the problem says why it holds no archive. */
static void check_section(const reader* from, uint64_t offset, uint64_t size, quillmar_places* places)
{
    if (offset > from->length || size > from->length - offset) {
        snprintf(places->problem, sizeof places->problem,
                 "section .qsite, %llu bytes from position %llu, runs past the file's end at position %llu",
                 (unsigned long long)size, (unsigned long long)offset, (unsigned long long)from->length);
        return;
    }
    if (size < SMALLEST_ARCHIVE) {
        snprintf(places->problem, sizeof places->problem,
                 "section .qsite, %llu bytes from position %llu, is too short for an archive, which takes at "
                 "least %u",
                 (unsigned long long)size, (unsigned long long)offset, SMALLEST_ARCHIVE);
        return;
    }
    if (!magic_ends_at(from, offset + size)) {
        unsigned char magic[MAGIC_SIZE] = {0};
        uint64_t magic_at = offset + size - MAGIC_SIZE;
        uint64_t found = read_bytes(from, magic_at, magic, sizeof magic)
                             ? (uint64_t)magic[0] | (uint64_t)magic[1] << 8 | (uint64_t)magic[2] << 16 |
                                   (uint64_t)magic[3] << 24
                             : 0;
        snprintf(places->problem, sizeof places->problem,
                 "section .qsite, %llu bytes from position %llu: no archive magic at its end: position %llu holds "
                 "%llu, expected %u",
                 (unsigned long long)size, (unsigned long long)offset, (unsigned long long)magic_at,
                 (unsigned long long)found, ARCHIVE_MAGIC);
        return;
    }
    places->held[QUILLMAR_PLACE_SECTION] = 1;
    places->at[QUILLMAR_PLACE_SECTION].place = QUILLMAR_PLACE_SECTION;
    places->at[QUILLMAR_PLACE_SECTION].start = offset;
    places->at[QUILLMAR_PLACE_SECTION].end = offset + size;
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
static void find_before_certificates(const reader* from, const pe_file* pe, quillmar_places* places)
{
    if (!pe->has_certificates || pe->certificates_end != from->length) {
        return;
    }
    places->looked_before_signature = 1;
    for (uint64_t zeros = 0; zeros <= MOST_SIGNING_PAD && zeros <= pe->certificates_at; ++zeros) {
        uint64_t end = pe->certificates_at - zeros;
        unsigned char pad;
        if (zeros > 0 && (!read_bytes(from, end, &pad, 1) || pad != 0)) {
            return;
        }
        if (magic_ends_at(from, end)) {
            places->held[QUILLMAR_PLACE_BEFORE_SIGNATURE] = 1;
            places->at[QUILLMAR_PLACE_BEFORE_SIGNATURE].place = QUILLMAR_PLACE_BEFORE_SIGNATURE;
            places->at[QUILLMAR_PLACE_BEFORE_SIGNATURE].end = end;
            return;
        }
    }
}

/* The archive is the section's first VirtualSize bytes; the rest of its raw
   data is padding to the file alignment. */
static void find_pe_section(const reader* from, const pe_file* pe, quillmar_places* places)
{
    unsigned char fallback[PE_SECTION_SIZE];
    block window;
    start_block(&window, fallback, sizeof fallback);
    uint64_t table_end = pe->section_table + pe->section_count * PE_SECTION_SIZE;
    for (uint64_t i = 0; i < pe->section_count; ++i) {
        const unsigned char* header =
            table_bytes(from, &window, pe->section_table + i * PE_SECTION_SIZE, PE_SECTION_SIZE,
                        table_end < from->length ? table_end : from->length, PE_SECTION_SIZE);
        if (header == NULL) {
            break;
        }
        if (memcmp(header, SECTION_NAME, sizeof SECTION_NAME) != 0) {
            continue;
        }
        uint64_t virtual_size = load_uint(from, header + PE_SECTION_VIRTUAL_SIZE_AT, 4);
        uint64_t raw_size = load_uint(from, header + PE_SECTION_RAW_SIZE_AT, 4);
        uint64_t raw_at = load_uint(from, header + PE_SECTION_RAW_AT, 4);
        if (virtual_size > raw_size) {
            snprintf(places->problem, sizeof places->problem,
                     "section .qsite takes %llu bytes, more than its %llu bytes of raw data from position %llu",
                     (unsigned long long)virtual_size, (unsigned long long)raw_size, (unsigned long long)raw_at);
        } else {
            check_section(from, raw_at, virtual_size, places);
        }
        break;
    }
    end_block(&window, fallback);
}

/* ---- ELF ---- */

/* The section table, for the walk below. */
typedef struct elf_table {
    const elf_layout* layout;
    uint64_t at, entry_size, count;
    uint64_t names_at, names_size;
} elf_table;

/* The section names' table: 1 when it is sound, 0 when the file is no ELF
   file or a header does not hold together, -1 with the problem told when
   the section table cannot be walked at all. */
static int read_elf_table(reader* from, elf_table* table, quillmar_places* places)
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
    table->layout = elf;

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
    if (count == 0) {
        if (!read_uint(from, table_at + elf->size_at, elf->word_size, &count)) {
            snprintf(places->problem, sizeof places->problem,
                     "the section table at position %llu lies past the file's end at position %llu",
                     (unsigned long long)table_at, (unsigned long long)from->length);
            return -1;
        }
        if (count == 0) {
            return 0;
        }
    }
    if (count > MOST_SECTIONS) {
        snprintf(places->problem, sizeof places->problem,
                 "too many sections: the table at position %llu lists %llu, the reader walks at most %u",
                 (unsigned long long)table_at, (unsigned long long)count, MOST_SECTIONS);
        return -1;
    }
    /* A table that does not fit is what a file cut short leaves: ELF puts
       the table after the sections, so a cut through .qsite takes it too. */
    if (table_at > from->length || count > (from->length - table_at) / entry_size) {
        snprintf(places->problem, sizeof places->problem,
                 "the section table, %llu entries of %llu bytes from position %llu, runs past the file's end at "
                 "position %llu",
                 (unsigned long long)count, (unsigned long long)entry_size, (unsigned long long)table_at,
                 (unsigned long long)from->length);
        return -1;
    }
    if (names_index == ELF_SECTION_INDEX_EXTENDED && !read_uint(from, table_at + elf->link_at, 4, &names_index)) {
        return 0;
    }
    if (names_index >= count) {
        return 0;
    }
    uint64_t names_header = table_at + names_index * entry_size;
    uint64_t names_at, names_size;
    if (!read_uint(from, names_header + elf->offset_at, elf->word_size, &names_at) ||
        !read_uint(from, names_header + elf->size_at, elf->word_size, &names_size) || names_at > from->length ||
        names_size > from->length - names_at) {
        return 0;
    }
    table->at = table_at;
    table->entry_size = entry_size;
    table->count = count;
    table->names_at = names_at;
    table->names_size = names_size;
    return 1;
}

/* Whether the name at name_at in the names' table is .qsite: from the
   names' block, which holds the table's start, where a linker puts them
   all; a name elsewhere is read alone. */
static int is_section_name(const reader* from, const elf_table* table, const block* names, uint64_t name_at)
{
    char name[sizeof SECTION_NAME];
    if (name_at > table->names_size || sizeof name > table->names_size - name_at) {
        return 0;
    }
    if (name_at <= names->size && sizeof name <= names->size - name_at) {
        return memcmp(names->bytes + name_at, SECTION_NAME, sizeof name) == 0;
    }
    return read_bytes(from, table->names_at + name_at, name, sizeof name) &&
           memcmp(name, SECTION_NAME, sizeof name) == 0;
}

static void find_elf_section(reader* from, quillmar_places* places)
{
    elf_table table;
    if (read_elf_table(from, &table, places) != 1) {
        return;
    }
    const elf_layout* elf = table.layout;
    unsigned char fallback[ELF_LARGEST_SECTION_HEADER];
    unsigned char names_fallback[1];
    block window, names;
    start_block(&window, fallback, sizeof fallback);
    start_block(&names, names_fallback, 0);
    names.at = table.names_at;
    names.size = table.names_size < names.capacity ? (size_t)table.names_size : names.capacity;
    if (names.size > 0 && !read_bytes(from, names.at, names.bytes, names.size)) {
        names.size = 0;
    }
    uint64_t table_end = table.at + table.count * table.entry_size;
    for (uint64_t i = 0; i < table.count; ++i) {
        const unsigned char* header = table_bytes(from, &window, table.at + i * table.entry_size,
                                                  elf->section_header_size, table_end, table.entry_size);
        if (header == NULL) {
            break;
        }
        if (!is_section_name(from, &table, &names, load_uint(from, header + elf->name_at, 4))) {
            continue;
        }
        if (load_uint(from, header + elf->type_at, 4) == ELF_SECTION_NO_BITS) {
            snprintf(places->problem, sizeof places->problem,
                     "section .qsite holds no bytes in the file: its type is NOBITS");
        } else {
            check_section(from, load_uint(from, header + elf->offset_at, elf->word_size),
                          load_uint(from, header + elf->size_at, elf->word_size), places);
        }
        break;
    }
    end_block(&names, names_fallback);
    end_block(&window, fallback);
}

void quillmar_find_places(quillmar_read_function read, const void* context, uint64_t length, int first_only,
                          quillmar_places* places)
{
    reader from = {read, context, length, 0};
    memset(places, 0, sizeof *places);
    for (int place = 0; place < QUILLMAR_PLACE_COUNT; ++place) {
        places->at[place].place = (quillmar_place)place;
    }
    pe_file pe;
    int is_pe = read_pe(&from, &pe);
    /* The last link run's archive wins over one before a signature or in a
       section. */
    places->at[QUILLMAR_PLACE_END].end = length;
    places->at[QUILLMAR_PLACE_END].signed_before = is_pe && pe.has_certificates && pe.certificates_end < length;
    if (magic_ends_at(&from, length)) {
        places->held[QUILLMAR_PLACE_END] = 1;
        if (first_only) {
            return;
        }
    }
    if (is_pe) {
        find_before_certificates(&from, &pe, places);
        if (first_only && places->held[QUILLMAR_PLACE_BEFORE_SIGNATURE]) {
            return;
        }
        find_pe_section(&from, &pe, places);
    } else {
        find_elf_section(&from, places);
    }
}
