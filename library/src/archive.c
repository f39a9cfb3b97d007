/* Opening an archive: find it from the file's end, check every rule of the
   layout on the mapped bytes (or on a copy of the headers, for an archive
   read without a map) before any field is trusted, then index the paths.
   Everything after quillmar_open only reads what was made here, which is
   what makes concurrent lookups safe without a lock. */

#include <quillmar/archive.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "archive_detail.h"
#include "archive_file.h"
#include "display_text.h"
#include "executable_place.h"
#include "folder.h"

/* Short names for the format's fields (quillmar/format.h). */
#define HTTP_PATH_AT QUILLMAR_HTTP_PATH_AT
/* Each document header holds its path, type, size and offset fields at these positions; size and
   offset are read through get_le32 as little-endian 32-bit values. */
#define CONTENT_TYPE_AT QUILLMAR_CONTENT_TYPE_AT
#define CONTENT_SIZE_AT QUILLMAR_CONTENT_SIZE_AT
#define CONTENT_OFFSET_AT QUILLMAR_CONTENT_OFFSET_AT
/* The trailer's first four bytes are read as the archive's length and the next four as its magic;
   the count field opens the archive. */
#define COUNT_SIZE QUILLMAR_COUNT_SIZE
#define TRAILER_SIZE QUILLMAR_TRAILER_SIZE

/* Where the bytes come from while an archive is being opened. */
typedef struct source {
    /* read_at tries reader first, then file, then bytes: quillmar_open_reader sets reader,
       open_file sets file, and quillmar_open_memory sets bytes. */
    const quillmar_file* file;  /* NULL for bytes in memory */
    const unsigned char* bytes; /* NULL for a file */
    /* length bounds every read_at. end is where the archive ends, or QUILLMAR_END_OF_FILE until
       choose_place picks a place. */
    uint64_t length;
    const char* name;
    uint64_t end;
    /* Set by open_source when the placement is the end but end falls short of length. Example: a
       1000-byte file opened with end 800 gives reasons that start "archive ending at position
       800". */
    int earlier; /* not the archive at the file's end */
    quillmar_placement placement;
    /* The caller's buffer for the reason; fail writes nothing when it is NULL or error_size is 0. */
    char* error;
    size_t error_size;
    /* open_source raises it from QUILLMAR_NO_ARCHIVE to QUILLMAR_DAMAGED once a magic is found.
       Read failures set QUILLMAR_CANNOT_OPEN and allocation failures QUILLMAR_OUT_OF_MEMORY.
       Callers report it whenever the result is NULL. */
    quillmar_status status; /* what a failure at this stage means */
    /* quillmar_open_place stores place + 1, so asking for place 0 stores 1, and choose_place
       compares against wanted - 1. */
    int wanted;                    /* 1 + the place asked for; 0 for the first that holds an archive */
    const quillmar_reader* reader; /* the caller's reads, for quillmar_open_reader */
    int unmapped;                  /* keep the way of reading instead of a map */
    /* Points at a QUILLMAR_ERROR_SIZE buffer on the opener's stack only for opens without a map;
       otherwise NULL, and read_at then gives file reads a local buffer. */
    char* why;                     /* the reader's reason for a failed read */
} source;

/* Built once by open_source or quillmar_open_folder and only read afterwards. calloc leaves every
   field zero, so release can take an archive at any stage of being built. */
struct quillmar_archive {
    /* map is set only for a mapped file; it may begin before archive_start because it is aligned
       to pages. content points into the map or the caller's bytes, and is NULL without one. */
    void* map; /* NULL for bytes in memory */
    size_t map_length;
    const unsigned char* content;
    quillmar_layout layout;
    uint32_t count;
    /* documents is in header order. by_path holds pointers into it, sorted for the binary search
       in quillmar_find. */
    quillmar_document* documents;
    const quillmar_document** by_path; /* sorted by path, then header order */
    /* One slot per document of QUILLMAR_HTTP_PATH_SIZE + 1 + QUILLMAR_CONTENT_TYPE_SIZE bytes: the
       path, its terminator, then the type. calloc zeroes them, so both texts end in a NUL. */
    char* texts;                        /* every path and type, NUL-terminated */
    /* Running sums of sizes from index_offsets; quillmar_content_offset indexes them by a
       document's place in documents. */
    uint32_t* offsets;                  /* each document's, from the content area's start */
    /* Without a map, documents are read through reader: the caller's, or
       the library's own over file. */
    quillmar_reader reader;
    /* A copy of the caller's handle, made by keep_reader for a file read without a map.
       reader.context points at this field, which stays put because the archive lives on the heap.
       has_file tells release to close it. */
    quillmar_file file;
    int has_file;
    char* name; /* the file's, for reasons */
    /* Non-NULL only for quillmar_open_folder. quillmar_document_position, quillmar_document_read
       and read_failure take another path when it is set. */
    quillmar_folder* folder; /* for quillmar_open_folder: documents read from their own files */
};

/* Little-endian: bytes 01 02 00 00 give 0x0201, which is 513. */
static uint32_t get_le32(const unsigned char* in)
{
    return (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
}

#if defined(__GNUC__)
/* Lets GCC and compatible compilers check each call's arguments against its format. */
__attribute__((format(printf, 2, 3)))
#endif
static quillmar_archive* fail(const source* from, const char* format, ...)
{
    /* Always returns NULL, so an opener can write return fail(...) as its failed result. */
    if (from->error == NULL || from->error_size == 0) {
        return NULL;
    }
    char name[QUILLMAR_ERROR_SIZE];
    /* The name passes through quillmar_display_text before it enters a reason, as every path shown
       in a reason does. */
    quillmar_display_text(name, sizeof name, from->name, strlen(from->name));
    char reason[QUILLMAR_ERROR_SIZE];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    /* Three forms of prefix: an explicit end short of the file gives its position; a chosen place
       other than the end gives that place's name; otherwise only the name is shown. */
    if (from->earlier) {
        snprintf(from->error, from->error_size, "%s: archive ending at position %llu: %s", name,
                 (unsigned long long)from->end, reason);
    } else if (from->placement.place != QUILLMAR_PLACE_END) {
        snprintf(from->error, from->error_size, "%s: archive %s: %s", name,
                 quillmar_place_name(from->placement.place), reason);
    } else {
        snprintf(from->error, from->error_size, "%s: %s", name, reason);
    }
    return NULL;
}

/* Exactly size bytes at position through reader, asking again after short
   reads: 1, or 0 with why set. */
static int read_fully(const quillmar_reader* reader, uint64_t position, void* out, size_t size, char* why,
                      size_t why_size)
{
    /* Cleared first, so the caller sees an empty reason unless this call or the reader writes one. */
    unsigned char* bytes = out;
    why[0] = '\0';
    while (size > 0) {
        /* A reader may give fewer bytes than asked, and the loop goes on from there. Example:
           asking 100 bytes at 4096 and getting 60 makes the next request 40 bytes at 4156. */
        int64_t got = reader->read(reader->context, position, bytes, size, why, why_size);
        if (got < 0) {
            /* A reader that fails without writing a reason still leaves one. */
            if (why[0] == '\0') {
                snprintf(why, why_size, "the reader failed");
            }
            return 0;
        }
        /* Zero bytes would make the loop spin forever, so it is taken as the file ending early. */
        if (got == 0) {
            snprintf(why, why_size, "the file ends at or before position %llu", (unsigned long long)position);
            return 0;
        }
        /* More bytes than asked would have overrun out and made size wrap below zero. */
        if ((uint64_t)got > size) {
            snprintf(why, why_size, "the reader gave %lld bytes for %llu asked", (long long)got,
                     (unsigned long long)size);
            return 0;
        }
        bytes += got;
        size -= (size_t)got;
        position += (uint64_t)got;
    }
    return 1;
}

/* Adapts quillmar_file_read_some to the reader signature, so the library's own file and a caller's
   reader both go through read_fully. */
static int64_t read_own_file(void* context, uint64_t position, void* buffer, size_t size, char* error,
                             size_t error_size)
{
    return quillmar_file_read_some(context, position, buffer, size, error, error_size);
}

/* Returns 1 when all size bytes were read. It returns 0 without a reason for a range outside
   length, and 0 with why set when the read itself fails. */
static int read_at(const source* from, uint64_t position, void* out, size_t size)
{
    if (from->why != NULL) {
        from->why[0] = '\0';
    }
    /* Written so nothing can wrap: once position <= length, comparing size with length - position
       is exact. Example: length 100, position 90 and size 20 fail because 20 > 10. */
    if (position > from->length || size > from->length - position) {
        return 0;
    }
    if (from->reader != NULL) {
        return read_fully(from->reader, position, out, size, from->why, QUILLMAR_ERROR_SIZE);
    }
    /* Without a map, a failed read of the file says why, as later reads do. */
    if (from->file != NULL) {
        char unused[QUILLMAR_ERROR_SIZE];
        /* A reader on the stack over the same handle, bounded by from->length, so the file gets
           the same short-read handling as a caller's reader. */
        quillmar_reader file_reader = {(void*)from->file, from->length, read_own_file};
        return read_fully(&file_reader, position, out, size, from->why != NULL ? from->why : unused,
                          QUILLMAR_ERROR_SIZE);
    }
    /* The range check above keeps this copy inside the caller's bytes. */
    memcpy(out, from->bytes + position, size);
    return 1;
}

/* quillmar_find_places takes its context as const void*; this turns it back into the source it
   came from. */
static int read_for_placement(const void* from, uint64_t position, void* out, size_t size)
{
    return read_at(from, position, out, size);
}

/* qsort comparator over pointers into documents. */
static int compare_paths(const void* left, const void* right)
{
    const quillmar_document* a = *(const quillmar_document* const*)left;
    const quillmar_document* b = *(const quillmar_document* const*)right;
    /* The same strcmp order that quillmar_find searches by, so the sort and the search agree. */
    int order = strcmp(a->http_path, b->http_path);
    if (order != 0) {
        return order;
    }
    /* Documents sit in one array in header order. */
    return a < b ? -1 : a > b;
}

/* Runs on fully built and partly built archives alike: map and file have their own guards, and
   free does nothing with a NULL pointer. */
static void release(quillmar_archive* archive)
{
    if (archive->map != NULL) {
        quillmar_unmap(archive->map, archive->map_length);
    }
    free(archive->documents);
    free(archive->by_path);
    free(archive->texts);
    free(archive->offsets);
    /* has_file is set only by keep_reader. A mapped archive, whose handle open_file has already
       closed, never closes it here. */
    if (archive->has_file) {
        quillmar_file_close(&archive->file);
    }
    free(archive->name);
    quillmar_folder_free(archive->folder);
    free(archive);
}

/* Decodes and checks every header against the mapped region. On failure
   the reason is written and the caller releases the archive. */
static int check_documents(source* from, quillmar_archive* archive, const unsigned char* region)
{
    /* The layout's content_start and content_length are set by open_source before this runs. */
    const quillmar_layout* layout = &archive->layout;
    /* The type's terminator lies inside its own field (checked below), so the slot needs one extra
       byte only, for the path. */
    const size_t text_size = QUILLMAR_HTTP_PATH_SIZE + 1 + QUILLMAR_CONTENT_TYPE_SIZE;
    /* At least one slot, so a count of 0 still gets non-NULL memory and a NULL result can only
       mean out of memory. */
    size_t slots = archive->count > 0 ? archive->count : 1;
    archive->documents = calloc(slots, sizeof *archive->documents);
    archive->by_path = calloc(slots, sizeof *archive->by_path);
    archive->texts = calloc(slots, text_size);
    if (archive->documents == NULL || archive->by_path == NULL || archive->texts == NULL) {
        from->status = QUILLMAR_OUT_OF_MEMORY;
        fail(from, "not enough memory for %u documents", archive->count);
        return 0;
    }

    /* Each document must begin where the one before it ended and stay inside
       the content area, which together leave no gaps and no overlaps. */
    uint64_t running_offset = 0;
    for (uint32_t i = 0; i < archive->count; ++i) {
        /* region starts at the count field, and header i follows it at COUNT_SIZE + i *
           QUILLMAR_HEADER_SIZE. open_source has already checked that count headers fit. */
        const unsigned char* header = region + COUNT_SIZE + (size_t)i * QUILLMAR_HEADER_SIZE;
        /* The same header's position in the file, used only for reasons. */
        uint64_t header_position = layout->archive_start + COUNT_SIZE + (uint64_t)i * QUILLMAR_HEADER_SIZE;
        char* path = archive->texts + (size_t)i * text_size;
        char* type = path + QUILLMAR_HTTP_PATH_SIZE + 1;

        /* A path of exactly 50 characters fills its field and has no terminator. */
        const unsigned char* path_field = header + HTTP_PATH_AT;
        const unsigned char* path_end = memchr(path_field, '\0', QUILLMAR_HTTP_PATH_SIZE);
        /* An unterminated path takes the whole field; the slot's extra byte holds its terminator. */
        size_t path_length = path_end == NULL ? QUILLMAR_HTTP_PATH_SIZE : (size_t)(path_end - path_field);
        memcpy(path, path_field, path_length);
        path[path_length] = '\0';
        /* A showable form of the path for this document's reasons. */
        char shown[QUILLMAR_DISPLAY_SIZE(QUILLMAR_HTTP_PATH_SIZE)];
        quillmar_display_text(shown, sizeof shown, path, path_length);

        const unsigned char* type_field = header + CONTENT_TYPE_AT;
        const unsigned char* type_end = memchr(type_field, '\0', QUILLMAR_CONTENT_TYPE_SIZE);
        /* Unlike the path, the type must end inside its field. */
        if (type_end == NULL) {
            fail(from, "document %u (%s), header at position %llu: content type has no terminator", i, shown,
                        (unsigned long long)header_position);
            return 0;
        }
        /* No terminator is written: the slot is zeroed and as long as the field, so the byte after
           the copied text is already 0. */
        memcpy(type, type_field, (size_t)(type_end - type_field));

        uint32_t size = get_le32(header + CONTENT_SIZE_AT);
        uint32_t offset = get_le32(header + CONTENT_OFFSET_AT);
        /* The sum is taken in 64 bits, so offset 0xFFFFFFF0 plus size 0x20 gives 0x100000010
           rather than wrapping to 0x10. */
        uint64_t document_end = (uint64_t)offset + size;
        if (document_end > layout->content_length) {
            fail(from,
                        "document %u (%s), header at position %llu: its %u bytes from position %llu run past the "
                        "content area's end at position %llu",
                        i, shown, (unsigned long long)header_position, size,
                        (unsigned long long)(layout->content_start + offset),
                        (unsigned long long)(layout->content_start + layout->content_length));
            return 0;
        }
        /* Example: sizes 10 and 5 need offsets 0 and 10, and the check after the loop then needs a
           content length of exactly 15. */
        if (offset != running_offset) {
            fail(from,
                        "document %u (%s), header at position %llu: starts at position %llu, but the documents "
                        "before it end at position %llu",
                        i, shown, (unsigned long long)header_position,
                        (unsigned long long)(layout->content_start + offset),
                        (unsigned long long)(layout->content_start + running_offset));
            return 0;
        }
        running_offset = document_end;

        quillmar_document* document = &archive->documents[i];
        document->http_path = path;
        document->content_type = type;
        /* Points into the map or the caller's bytes. It is NULL when read without a map, where
           content is NULL. */
        document->data = archive->content != NULL ? archive->content + offset : NULL;
        document->size = size;
        archive->by_path[i] = document;
    }
    /* Bytes left over after the last document are refused, as a gap between documents is. */
    if (running_offset != layout->content_length) {
        fail(from, "the documents end at position %llu, but the content area ends at position %llu",
                    (unsigned long long)(layout->content_start + running_offset),
                    (unsigned long long)(layout->content_start + layout->content_length));
        return 0;
    }
    /* Sorted only after every header has passed. compare_paths breaks ties by header order, so
       quillmar_find returns the first of equal paths. */
    qsort(archive->by_path, archive->count, sizeof *archive->by_path, compare_paths);
    return 1;
}

/* The place asked for, else the first that holds a magic, else the
   file's end. 0, with the reason told, when the place asked for other than
   the file's end holds no archive. */
static int choose_place(source* from, quillmar_places* places)
{
    /* Fills places with each place's placement, whether it holds an archive, and any problem text,
       reading through read_at with from as context. */
    quillmar_find_places(read_for_placement, from, from->length, from->wanted == 0, places);
    /* The file's end is the default. With wanted 0 the loop takes the first place in enum order
       that holds one; otherwise it takes place wanted - 1, held or not. */
    from->placement = places->at[QUILLMAR_PLACE_END];
    for (int place = 0; place < QUILLMAR_PLACE_COUNT; ++place) {
        if (from->wanted == 0 ? places->held[place] : place == from->wanted - 1) {
            from->placement = places->at[place];
            break;
        }
    }
    int place = from->placement.place;
    /* Accepted when no place was asked for, when the end was asked for (its trailer is checked
       later), or when the place asked for holds an archive. */
    if (from->wanted == 0 || place == QUILLMAR_PLACE_END || places->held[place]) {
        return 1;
    }
    /* Reset so fail does not prefix the reason with "archive in ...", which would name an archive
       that is not there. */
    from->placement.place = QUILLMAR_PLACE_END; /* no "archive in ..." before the reason */
    from->status = QUILLMAR_NO_ARCHIVE;
    if (place == QUILLMAR_PLACE_BEFORE_SIGNATURE) {
        fail(from, "no archive before a signature");
    } else if (places->problem[0] == '\0') {
        fail(from, "no section .qsite");
    } else {
        from->status = QUILLMAR_DAMAGED;
        fail(from, "%s", places->problem);
    }
    return 0;
}

/* Adds the reader's reason when why holds one; like fail, it always returns NULL. */
static quillmar_archive* read_failed(source* from, uint64_t position)
{
    from->status = QUILLMAR_CANNOT_OPEN;
    if (from->why != NULL && from->why[0] != '\0') {
        return fail(from, "cannot read the file at position %llu: %s", (unsigned long long)position, from->why);
    }
    return fail(from, "cannot read the file at position %llu", (unsigned long long)position);
}

/* Without a map: a copy of the count and of the headers it announces, as
   far as they fit in the archive and the limit; the checks then read the
   copy as they read a map, and refuse a count that does not fit before
   they read past what was copied. */
static unsigned char* read_headers(source* from, quillmar_archive* archive)
{
    /* Used only when the archive is read without a map. */
    const quillmar_layout* layout = &archive->layout;
    unsigned char count_field[COUNT_SIZE];
    if (!read_at(from, layout->archive_start, count_field, sizeof count_field)) {
        read_failed(from, layout->archive_start);
        return NULL;
    }
    uint32_t count = get_le32(count_field);
    /* Copies at most QUILLMAR_MAX_DOCUMENTS headers, and never more than the archive's length, so
       a huge count in a damaged file cannot force a huge allocation. open_source then refuses that
       count itself. */
    uint64_t size = COUNT_SIZE + (uint64_t)(count < QUILLMAR_MAX_DOCUMENTS ? count : QUILLMAR_MAX_DOCUMENTS) *
                                     QUILLMAR_HEADER_SIZE;
    /* open_source already refused archive_length < COUNT_SIZE, so size - COUNT_SIZE below stays
       non-negative. */
    if (size > layout->archive_length) {
        size = layout->archive_length;
    }
    unsigned char* headers = malloc((size_t)size);
    if (headers == NULL) {
        from->status = QUILLMAR_OUT_OF_MEMORY;
        fail(from, "not enough memory");
        return NULL;
    }
    /* The count field was already read, so it is copied rather than read again. */
    memcpy(headers, count_field, sizeof count_field);
    uint64_t rest = layout->archive_start + COUNT_SIZE;
    if (!read_at(from, rest, headers + COUNT_SIZE, (size_t)size - COUNT_SIZE)) {
        read_failed(from, rest);
        free(headers);
        return NULL;
    }
    return headers;
}

/* Each document's offset, which the checks found to follow from the sizes
   before it. */
static int index_offsets(source* from, quillmar_archive* archive)
{
    /* At least one slot, as in check_documents. */
    archive->offsets = calloc(archive->count > 0 ? archive->count : 1, sizeof *archive->offsets);
    if (archive->offsets == NULL) {
        from->status = QUILLMAR_OUT_OF_MEMORY;
        fail(from, "not enough memory for %u documents", archive->count);
        return 0;
    }
    /* A 32-bit sum is enough: the checks proved each running end stays within content_length,
       which is below the 32-bit archive length. */
    uint32_t offset = 0;
    for (uint32_t i = 0; i < archive->count; ++i) {
        archive->offsets[i] = offset;
        offset += archive->documents[i].size;
    }
    return 1;
}

/* What quillmar_document_read goes through once the open returns: the
   caller's reader, or the file, which the archive now owns. */
static int keep_reader(source* from, quillmar_archive* archive)
{
    /* The name is copied because from->name points at the caller's path or at a buffer on the
       opener's stack. */
    archive->name = malloc(strlen(from->name) + 1);
    if (archive->name == NULL) {
        from->status = QUILLMAR_OUT_OF_MEMORY;
        fail(from, "not enough memory");
        return 0;
    }
    strcpy(archive->name, from->name);
    if (from->reader != NULL) {
        /* Copied by value; its context stays the caller's and must outlive the archive. */
        archive->reader = *from->reader;
    } else {
        /* The handle now belongs to the archive and reads go through the copy; open_file sees
           unmapped and so skips closing it. */
        archive->file = *from->file;
        archive->has_file = 1;
        archive->reader.context = &archive->file;
        archive->reader.length = from->length;
        archive->reader.read = read_own_file;
    }
    return 1;
}

/* Steps in order: pick the end, read the trailer, check the length, read the headers through a
   map, a copy or memory, then check and index them. Each failure frees what it built before
   returning NULL. */
static quillmar_archive* open_source(source* from, uint64_t end)
{
    quillmar_places places;
    /* Kept empty so the test on the magic below finds no problem when choose_place was skipped. */
    places.problem[0] = '\0';
    from->placement.place = QUILLMAR_PLACE_END;
    /* QUILLMAR_END_OF_FILE asks for the placement search. An explicit end skips it and keeps the
       end placement. */
    if (end == QUILLMAR_END_OF_FILE) {
        if (!choose_place(from, &places)) {
            return NULL;
        }
        end = from->placement.end;
    }
    from->end = end;
    from->earlier = from->placement.place == QUILLMAR_PLACE_END && end != from->length;
    from->status = QUILLMAR_NO_ARCHIVE;
    if (end > from->length) {
        return fail(from, "the file holds only %llu bytes", (unsigned long long)from->length);
    }
    /* A file shorter than the smallest archive is refused before the trailer's position is taken
       from end. */
    if (end < QUILLMAR_SMALLEST_ARCHIVE) {
        return fail(from, "too short for an archive: %llu bytes, an archive takes at least %u",
                    (unsigned long long)end, QUILLMAR_SMALLEST_ARCHIVE);
    }

    unsigned char trailer[TRAILER_SIZE];
    uint64_t trailer_position = end - TRAILER_SIZE;
    if (!read_at(from, trailer_position, trailer, sizeof trailer)) {
        return read_failed(from, trailer_position);
    }
    /* The length counts the count field, the headers and the content, all of which lie before the
       trailer. */
    uint32_t archive_length = get_le32(trailer);
    uint32_t magic = get_le32(trailer + 4);
    /* A section that holds no archive is no reason to serve something else. */
    if (magic != QUILLMAR_ARCHIVE_MAGIC && from->wanted == 0 && places.problem[0] != '\0') {
        from->status = QUILLMAR_DAMAGED;
        return fail(from, "no archive at the file's end: position %llu holds %u, expected %u%s; %s",
                    (unsigned long long)(trailer_position + 4), magic, QUILLMAR_ARCHIVE_MAGIC,
                    places.looked_before_signature ? "; none before the signature" : "", places.problem);
    }
    if (magic != QUILLMAR_ARCHIVE_MAGIC) {
        return fail(from, "no archive magic at the end: position %llu holds %u, expected %u",
                    (unsigned long long)(trailer_position + 4), magic, QUILLMAR_ARCHIVE_MAGIC);
    }
    /* A magic is there: from here on, a broken rule means a damaged archive. */
    from->status = QUILLMAR_DAMAGED;
    if (archive_length < COUNT_SIZE) {
        return fail(from, "archive length %u at position %llu is smaller than the document count field",
                    archive_length, (unsigned long long)trailer_position);
    }
    /* An archive in a section must begin where the section begins. Example: a section starting at
       4096 with its trailer at 8192 needs length 4096. */
    if (from->placement.place == QUILLMAR_PLACE_SECTION && archive_length != trailer_position - from->placement.start) {
        return fail(from, "archive length %u at position %llu does not fill the section, which begins at position %llu",
                    archive_length, (unsigned long long)trailer_position, (unsigned long long)from->placement.start);
    }
    /* A larger length would put archive_start before position 0. */
    if (archive_length > trailer_position) {
        return fail(from, "archive length %u at position %llu is larger than the file: only %llu bytes precede it",
                    archive_length, (unsigned long long)trailer_position, (unsigned long long)trailer_position);
    }

    /* Zeroed, so release can free it at any failure below. */
    quillmar_archive* archive = calloc(1, sizeof *archive);
    if (archive == NULL) {
        from->status = QUILLMAR_OUT_OF_MEMORY;
        return fail(from, "not enough memory");
    }
    quillmar_layout* layout = &archive->layout;
    layout->archive_start = trailer_position - archive_length;
    layout->archive_end = end;
    layout->archive_length = archive_length;
    /* Four bytes just before the archive that hold the magic would be another archive's trailer. A
       failed read leaves has_earlier 0 and does not fail the open. */
    unsigned char before[4];
    layout->place = from->placement.place;
    layout->signed_before = from->placement.signed_before;
    /* Before a section lie other sections, whatever their bytes. */
    layout->has_earlier = layout->place != QUILLMAR_PLACE_SECTION && layout->archive_start >= sizeof before &&
                          read_at(from, layout->archive_start - sizeof before, before, sizeof before) &&
                          get_le32(before) == QUILLMAR_ARCHIVE_MAGIC;

    /* From here on the archive's bytes are read where they lie. */
    const unsigned char* region;
    unsigned char* headers = NULL;
    /* Three ways to reach the bytes: a copy of the headers, a map of the file, or the caller's
       memory. */
    if (from->unmapped) {
        headers = read_headers(from, archive);
        if (headers == NULL) {
            release(archive);
            return NULL;
        }
        region = headers;
    } else if (from->file != NULL) {
        char reason[QUILLMAR_ERROR_SIZE];
        /* Only whole pages can be mapped, so the map may begin a little
           before the archive. */
        uint64_t map_start = layout->archive_start - layout->archive_start % quillmar_map_alignment();
        uint64_t map_length = end - map_start;
        archive->map = quillmar_file_map(from->file, map_start, map_length, reason, sizeof reason);
        if (archive->map == NULL) {
            from->status = QUILLMAR_CANNOT_OPEN;
            fail(from, "%s", reason);
            release(archive);
            return NULL;
        }
        archive->map_length = (size_t)map_length;
        region = (const unsigned char*)archive->map + (layout->archive_start - map_start);
    } else {
        region = from->bytes + layout->archive_start;
    }

    /* read_headers always copies at least the count field, because archive_length >= COUNT_SIZE. */
    uint32_t count = get_le32(region);
    uint64_t header_bytes = (uint64_t)count * QUILLMAR_HEADER_SIZE;
    /* The product is 64-bit and cannot overflow. For a copy, refusing here and against the limit
       below means check_documents only reads headers that were copied. */
    if (header_bytes > archive_length - COUNT_SIZE) {
        fail(from,
                    "document count %u at position %llu does not fit: its headers take %llu bytes, the archive "
                    "length %u leaves %u",
                    count, (unsigned long long)layout->archive_start, (unsigned long long)header_bytes,
                    archive_length, archive_length - COUNT_SIZE);
        free(headers);
        release(archive);
        return NULL;
    }
    if (count > QUILLMAR_MAX_DOCUMENTS) {
        fail(from, "document count %u at position %llu is larger than the limit of %u", count,
                    (unsigned long long)layout->archive_start, QUILLMAR_MAX_DOCUMENTS);
        free(headers);
        release(archive);
        return NULL;
    }
    archive->count = count;
    /* Content follows the headers and fills everything up to the trailer. */
    layout->content_start = layout->archive_start + COUNT_SIZE + header_bytes;
    layout->content_length = trailer_position - layout->content_start;
    /* Only a map or memory gives content; the header copy is freed below. */
    archive->content = headers == NULL ? region + COUNT_SIZE + header_bytes : NULL;
    /* && stops at the first failure: offsets are indexed only after every header passed, and the
       reader is kept only for an open without a map. */
    int checked = check_documents(from, archive, region) && index_offsets(from, archive) &&
                  (!from->unmapped || keep_reader(from, archive));
    /* Freed whatever the outcome; paths and types were copied into texts, so nothing points into
       the copy. */
    free(headers);
    if (!checked) {
        release(archive);
        return NULL;
    }
    return archive;
}

/* The file's handle is needed only while the archive is checked and mapped.
   Only a regular file holds an archive at a fixed end. */
static quillmar_archive* open_file(source* from, quillmar_file* file, uint64_t end)
{
    from->file = file;
    from->length = file->length;
    from->status = QUILLMAR_CANNOT_OPEN;
    quillmar_archive* archive;
    /* Every failure in this function keeps the status QUILLMAR_CANNOT_OPEN set above. */
    if (file->kind == QUILLMAR_FILE_FOLDER) {
        archive = fail(from, "cannot read: Is a directory");
    } else if (file->kind != QUILLMAR_FILE_REGULAR) {
        archive = fail(from, "cannot read: not a regular file");
    } else {
        archive = open_source(from, end);
    }
    /* An archive read without a map owns the handle from here on. */
    if (archive == NULL || !from->unmapped) {
        quillmar_file_close(file);
    }
    return archive;
}

/* path is UTF-8 with utf8 set (quillmar_open_path), else in the system's
   own encoding (on Windows the ANSI code page). */
static quillmar_archive* open_path_at(const char* path, int utf8, int unmapped, uint64_t end, int wanted,
                                      char* error, size_t error_size, quillmar_status* status)
{
    /* Used only when unmapped; a mapped open passes NULL, and read_at then uses its own buffer. */
    char why[QUILLMAR_ERROR_SIZE] = "";
    /* Fields in source's order: file, bytes, length, name, end, earlier, placement, error,
       error_size, status, wanted, reader, unmapped, why. length stays 0 until open_file takes it
       from the file. */
    source from = {NULL, NULL, 0, path != NULL ? path : "", end, 0, {QUILLMAR_PLACE_END, 0, 0, 0},
                   error, error_size, QUILLMAR_CANNOT_OPEN, wanted, NULL, unmapped, unmapped ? why : NULL};
    quillmar_archive* archive;
    quillmar_file file;
    char reason[QUILLMAR_ERROR_SIZE];
    if (path == NULL) {
        archive = fail(&from, "cannot open: no path given");
    } else if (!(utf8 ? quillmar_file_open_utf8 : quillmar_file_open)(path, &file, reason, sizeof reason)) {
        archive = fail(&from, "%s", reason);
    } else {
        archive = open_file(&from, &file, end);
    }
    *status = archive != NULL ? QUILLMAR_OK : from.status;
    return archive;
}

static quillmar_archive* open_path(const char* path, int utf8, int unmapped, uint64_t end, char* error,
                                   size_t error_size, quillmar_status* status)
{
    return open_path_at(path, utf8, unmapped, end, 0, error, error_size, status);
}

static quillmar_archive* open_self(int unmapped, char* error, size_t error_size, quillmar_status* status)
{
    char name[QUILLMAR_ERROR_SIZE];
    quillmar_file file;
    char reason[QUILLMAR_ERROR_SIZE];
    /* The executable's name is written into name for use in reasons. */
    int opened = quillmar_file_open_self(&file, name, sizeof name, reason, sizeof reason);
    char why[QUILLMAR_ERROR_SIZE] = "";
    source from = {NULL, NULL, 0, name, 0, 0, {QUILLMAR_PLACE_END, 0, 0, 0}, error, error_size,
                   QUILLMAR_CANNOT_OPEN, 0, NULL, unmapped, unmapped ? why : NULL};
    /* The executable is always searched from its end by the placement search. */
    quillmar_archive* archive = opened ? open_file(&from, &file, QUILLMAR_END_OF_FILE) : fail(&from, "%s", reason);
    *status = archive != NULL ? QUILLMAR_OK : from.status;
    return archive;
}

/* The status is dropped; only a NULL result tells of a failure. */
quillmar_archive* quillmar_open_ending_at(const char* path, uint64_t end, char* error, size_t error_size)
{
    quillmar_status status;
    return open_path(path, 0, 0, end, error, error_size, &status);
}

quillmar_archive* quillmar_open(const char* path, char* error, size_t error_size)
{
    quillmar_status status;
    return open_path(path, 0, 0, QUILLMAR_END_OF_FILE, error, error_size, &status);
}

quillmar_archive* quillmar_open_self(char* error, size_t error_size)
{
    quillmar_status status;
    return open_self(0, error, error_size, &status);
}

/* Only the opening reads path differently (as UTF-8 on Windows) from
   quillmar_open; everything past it is shared. */
quillmar_status quillmar_open_path(const char* path, quillmar_archive** archive, char* error, size_t error_size)
{
    quillmar_status status;
    quillmar_archive* opened = open_path(path, 1, 0, QUILLMAR_END_OF_FILE, error, error_size, &status);
    *archive = opened;
    return status;
}

/* Counts from 1, so that 0 stays the first place that holds one. */
quillmar_status quillmar_open_place(const char* path, quillmar_place place, quillmar_archive** archive, char* error,
                                    size_t error_size)
{
    /* A place out of range leaves QUILLMAR_NO_ARCHIVE as the result. */
    quillmar_status status = QUILLMAR_NO_ARCHIVE;
    /* Example: place 0 passes wanted 1. */
    if ((int)place >= 0 && (int)place < QUILLMAR_PLACE_COUNT) {
        *archive = open_path_at(path, 1, 0, QUILLMAR_END_OF_FILE, (int)place + 1, error, error_size, &status);
    } else {
        /* This source exists only to give fail its name and buffer. */
        source from = {NULL, NULL, 0, path != NULL ? path : "", 0, 0, {QUILLMAR_PLACE_END, 0, 0, 0},
                       error, error_size, QUILLMAR_NO_ARCHIVE, 0, NULL, 0, NULL};
        *archive = fail(&from, "%d is not a place the reader knows", (int)place);
    }
    return status;
}

quillmar_status quillmar_open_executable(quillmar_archive** archive, char* error, size_t error_size)
{
    quillmar_status status;
    quillmar_archive* opened = open_self(0, error, error_size, &status);
    *archive = opened;
    return status;
}

quillmar_archive* quillmar_open_unmapped_ending_at(const char* path, uint64_t end, char* error, size_t error_size)
{
    quillmar_status status;
    return open_path(path, 0, 1, end, error, error_size, &status);
}

quillmar_status quillmar_open_unmapped(const char* path, quillmar_archive** archive, char* error, size_t error_size)
{
    quillmar_status status;
    *archive = open_path(path, 1, 1, QUILLMAR_END_OF_FILE, error, error_size, &status);
    return status;
}

quillmar_status quillmar_open_executable_unmapped(quillmar_archive** archive, char* error, size_t error_size)
{
    quillmar_status status;
    *archive = open_self(1, error, error_size, &status);
    return status;
}

quillmar_status quillmar_open_descriptor(int descriptor, const char* name, quillmar_archive** archive, char* error,
                                         size_t error_size)
{
    /* Large enough for "descriptor " and any int. */
    char numbered[32];
    if (name == NULL) {
        snprintf(numbered, sizeof numbered, "descriptor %d", descriptor);
        name = numbered;
    }
    char why[QUILLMAR_ERROR_SIZE] = "";
    /* unmapped is 1: an archive opened through a descriptor is never mapped. */
    source from = {NULL, NULL, 0, name, QUILLMAR_END_OF_FILE, 0, {QUILLMAR_PLACE_END, 0, 0, 0}, error, error_size,
                   QUILLMAR_CANNOT_OPEN, 0, NULL, 1, why};
    quillmar_file file;
    char reason[QUILLMAR_ERROR_SIZE];
    /* On failure open_file closes the duplicate; on success the archive owns it and the caller's
       descriptor stays open. */
    if (quillmar_file_duplicate(descriptor, &file, reason, sizeof reason)) {
        *archive = open_file(&from, &file, QUILLMAR_END_OF_FILE);
    } else {
        *archive = fail(&from, "%s", reason);
    }
    return *archive != NULL ? QUILLMAR_OK : from.status;
}

quillmar_status quillmar_open_reader(const quillmar_reader* reader, const char* name, quillmar_archive** archive,
                                     char* error, size_t error_size)
{
    char why[QUILLMAR_ERROR_SIZE] = "";
    /* The length comes from the reader; a NULL reader gives 0, and the check below refuses it. */
    source from = {NULL, NULL, reader != NULL ? reader->length : 0, name != NULL ? name : "the reader",
                   QUILLMAR_END_OF_FILE, 0, {QUILLMAR_PLACE_END, 0, 0, 0}, error, error_size, QUILLMAR_CANNOT_OPEN,
                   0, reader, 1, why};
    if (reader == NULL || reader->read == NULL) {
        *archive = fail(&from, "cannot read: no reader given");
    } else {
        *archive = open_source(&from, QUILLMAR_END_OF_FILE);
    }
    return *archive != NULL ? QUILLMAR_OK : from.status;
}

/* The folder's documents, indexed as an archive's are; reads go to the
   folder's files. */
quillmar_status quillmar_open_folder(const char* path, quillmar_archive** archive, char* error, size_t error_size)
{
    quillmar_folder* folder;
    *archive = NULL;
    /* A failed walk returns its status as it is. */
    quillmar_status status = quillmar_folder_walk(path, &folder, error, error_size);
    if (status != QUILLMAR_OK) {
        return status;
    }
    /* Used only for reasons; every failure below means QUILLMAR_OUT_OF_MEMORY. */
    source from = {NULL, NULL, 0, path, 0, 0, {QUILLMAR_PLACE_END, 0, 0, 0}, error, error_size,
                   QUILLMAR_OUT_OF_MEMORY, 0, NULL, 1, NULL};
    quillmar_archive* opened = calloc(1, sizeof *opened);
    if (opened == NULL) {
        quillmar_folder_free(folder);
        fail(&from, "not enough memory");
        return QUILLMAR_OUT_OF_MEMORY;
    }
    opened->folder = folder;
    opened->count = quillmar_folder_count(folder);
    size_t slots = opened->count > 0 ? opened->count : 1;
    opened->documents = calloc(slots, sizeof *opened->documents);
    opened->by_path = calloc(slots, sizeof *opened->by_path);
    opened->offsets = calloc(slots, sizeof *opened->offsets);
    if (opened->documents == NULL || opened->by_path == NULL || opened->offsets == NULL) {
        /* folder is already set, so release frees it with the rest. */
        release(opened);
        fail(&from, "not enough memory for %u documents", (unsigned)slots);
        return QUILLMAR_OUT_OF_MEMORY;
    }
    /* Offsets as the linked archive would have them, as far as it could. */
    uint32_t offset = 0;
    for (uint32_t i = 0; i < opened->count; ++i) {
        quillmar_document* document = &opened->documents[i];
        /* The texts stay with the folder. data stays NULL from calloc, so reads go through
           quillmar_folder_read. */
        quillmar_folder_document(folder, i, &document->http_path, &document->content_type, &document->size);
        opened->offsets[i] = offset;
        offset += document->size;
        opened->by_path[i] = document;
    }
    /* The same comparator as for a linked archive, so quillmar_find treats equal paths the same
       way. */
    qsort(opened->by_path, opened->count, sizeof *opened->by_path, compare_paths);
    *archive = opened;
    return QUILLMAR_OK;
}

/* Zero for NULL or for any archive not opened from a folder. */
uint32_t quillmar_folder_problem_count(const quillmar_archive* archive)
{
    return archive != NULL && archive->folder != NULL ? quillmar_folder_problems(archive->folder) : 0;
}

const char* quillmar_folder_problem(const quillmar_archive* archive, uint32_t index)
{
    return archive != NULL && archive->folder != NULL ? quillmar_folder_problem_at(archive->folder, index) : NULL;
}

/* end may be explicit, or QUILLMAR_END_OF_FILE to search. Documents' data points into bytes, which
   must stay valid while the archive is used. */
quillmar_archive* quillmar_open_memory(const char* name, const void* bytes, uint64_t size, uint64_t end, char* error,
                                       size_t error_size)
{
    source from = {NULL, bytes, size, name != NULL ? name : "", end, 0, {QUILLMAR_PLACE_END, 0, 0, 0},
                   error, error_size, QUILLMAR_NO_ARCHIVE, 0, NULL, 0, NULL};
    return open_source(&from, end);
}

/* 0 for NULL, as the C++ wrapper relies on after a move. */
uint32_t quillmar_count(const quillmar_archive* archive)
{
    return archive != NULL ? archive->count : 0;
}

const quillmar_document* quillmar_document_at(const quillmar_archive* archive, uint32_t index)
{
    /* NULL for an index at or past the count. */
    return archive != NULL && index < archive->count ? &archive->documents[index] : NULL;
}

/* A binary search over by_path. Example: for "/a", "/b", "/b", "/c" and the key "/b", low ends at
   1, the first "/b" in header order. */
const quillmar_document* quillmar_find(const quillmar_archive* archive, const char* http_path)
{
    if (archive == NULL || http_path == NULL) {
        return NULL;
    }
    /* The first entry not ordered before http_path: among equal paths, the
       first in header order. */
    size_t low = 0;
    size_t high = archive->count;
    while (low < high) {
        /* This form cannot overflow, as low + high could. */
        size_t middle = low + (high - low) / 2;
        if (strcmp(archive->by_path[middle]->http_path, http_path) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low < archive->count && strcmp(archive->by_path[low]->http_path, http_path) == 0) {
        return archive->by_path[low];
    }
    return NULL;
}

void quillmar_close(quillmar_archive* archive)
{
    /* Closing NULL does nothing. */
    if (archive != NULL) {
        release(archive);
    }
}

const quillmar_layout* quillmar_archive_layout(const quillmar_archive* archive)
{
    /* A pointer into the archive, valid until it is closed. */
    return &archive->layout;
}

uint32_t quillmar_content_offset(const quillmar_archive* archive, const quillmar_document* document)
{
    /* The index is the document's distance from the start of documents, so the document must
       belong to this archive. */
    return archive->offsets[document - archive->documents];
}

uint64_t quillmar_document_position(const quillmar_archive* archive, const quillmar_document* document)
{
    /* 0 for NULL and for folder archives, whose documents lie in their own files. */
    if (archive == NULL || document == NULL || archive->folder != NULL) {
        return 0;
    }
    /* Example: content_start 1000 and offset 250 give position 1250. */
    return archive->layout.content_start + quillmar_content_offset(archive, document);
}

#if defined(__GNUC__)
__attribute__((format(printf, 5, 6)))
#endif
static int64_t read_failure(const quillmar_archive* archive, const quillmar_document* document, char* error,
                            size_t error_size, const char* format, ...)
{
    /* Always -1, the failure value of quillmar_document_read. */
    if (error == NULL || error_size == 0) {
        return -1;
    }
    char name[QUILLMAR_ERROR_SIZE];
    /* The name comes from the folder, else the kept file name, else an empty string. */
    const char* raw = archive == NULL              ? ""
                      : archive->folder != NULL ? quillmar_folder_name(archive->folder)
                      : archive->name != NULL   ? archive->name
                                                : "";
    quillmar_display_text(name, sizeof name, raw, strlen(raw));
    char reason[QUILLMAR_ERROR_SIZE];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    if (document == NULL) {
        snprintf(error, error_size, "%s: %s", name, reason);
    } else {
        char shown[QUILLMAR_DISPLAY_SIZE(QUILLMAR_HTTP_PATH_SIZE)];
        quillmar_display_text(shown, sizeof shown, document->http_path, strlen(document->http_path));
        /* The document's number is its index in documents. */
        snprintf(error, error_size, "%s: document %u (%s): %s", name, (unsigned)(document - archive->documents),
                 shown, reason);
    }
    return -1;
}

int64_t quillmar_document_read(const quillmar_archive* archive, const quillmar_document* document, uint64_t offset,
                               void* buffer, size_t size, char* error, size_t error_size)
{
    /* Refuses any pointer outside this archive's array, such as a document from another archive. */
    if (archive == NULL || document == NULL || document < archive->documents ||
        document >= archive->documents + archive->count) {
        return read_failure(archive, NULL, error, error_size, "not a document of this archive");
    }
    /* Reading at or past the end, or asking for 0 bytes, gives 0 rather than a failure. */
    if (offset >= document->size || size == 0) {
        return 0;
    }
    /* Clamped to what is left: size 100 at offset 50 of a 120-byte document gives 70. */
    size_t wanted = document->size - offset < size ? (size_t)(document->size - offset) : size;
    /* The folder reads the document's own file by index. */
    if (archive->folder != NULL) {
        char why[QUILLMAR_ERROR_SIZE] = "";
        int64_t got = quillmar_folder_read(archive->folder, (uint32_t)(document - archive->documents), offset,
                                           buffer, wanted, why, sizeof why);
        return got < 0 ? read_failure(archive, document, error, error_size, "%s", why) : got;
    }
    /* No reader means a map or memory, where data already points at the bytes. */
    if (archive->reader.read == NULL) {
        memcpy(buffer, (const unsigned char*)document->data + offset, wanted);
        return (int64_t)wanted;
    }
    /* The file position is where the bytes lie plus the offset within the document. */
    uint64_t position = quillmar_document_position(archive, document) + offset;
    char why[QUILLMAR_ERROR_SIZE] = "";
    /* read_fully retries short reads; a file that has shrunk reads 0 and fails here with that
       reason. */
    if (!read_fully(&archive->reader, position, buffer, wanted, why, sizeof why)) {
        return read_failure(archive, document, error, error_size, "cannot read the file at position %llu: %s",
                            (unsigned long long)position, why);
    }
    return (int64_t)wanted;
}

quillmar_place quillmar_archive_place(const quillmar_archive* archive)
{
    /* NULL counts as the file's end. */
    return archive != NULL ? archive->layout.place : QUILLMAR_PLACE_END;
}

const char* quillmar_place_name(quillmar_place place)
{
    /* Values outside the enum fall past the switch to the last return. */
    switch (place) {
    case QUILLMAR_PLACE_BEFORE_SIGNATURE:
        return "before the signature";
    case QUILLMAR_PLACE_SECTION:
        return "in section " QUILLMAR_SECTION_NAME;
    case QUILLMAR_PLACE_END:
        return "at the file's end";
    }
    return "an unknown place";
}
