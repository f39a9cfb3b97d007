#ifndef QUILLMAR_ARCHIVE_H
#define QUILLMAR_ARCHIVE_H

/*
 * Reading the document archive that quillmar-link appends to a file, most
 * often to the executable of the server that serves it.
 *
 * quillmar_open checks every rule of the archive layout before it trusts a
 * field, then keeps only a read-only memory map of the archive's own bytes
 * and an index of its paths. Nothing is copied: a document's data points into
 * the map.
 *
 * Errors: every function that can fail returns NULL and writes a one-line,
 * never empty, reason into the caller's buffer (cut to error_size - 1
 * characters; a buffer of QUILLMAR_ERROR_SIZE bytes holds any reason whole).
 * The library never prints, never ends the process and keeps no state
 * outside the archive handle.
 *
 * Lifetimes: every pointer the library hands out (documents, their texts and
 * data) stays valid until quillmar_close on the archive it came from.
 *
 * Threads: opening and closing touch only the handle being made or closed.
 * Between them, any number of threads may call quillmar_count,
 * quillmar_document_at and quillmar_find on the same archive at once and read
 * the data; nothing changes after quillmar_open returns.
 *
 * The file must not shrink while an archive from it is open: the bytes are
 * mapped, and a read past a file's new end ends the process with SIGBUS on
 * POSIX systems. quillmar-link only ever appends, which is harmless.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for any reason the library writes, its terminator included. */
#define QUILLMAR_ERROR_SIZE 512

typedef struct quillmar_archive quillmar_archive;

typedef struct quillmar_document {
    const char* http_path;    /* NUL-terminated, as stored */
    const char* content_type; /* NUL-terminated, as stored */
    const void* data;         /* size bytes, valid until quillmar_close */
    uint32_t size;
} quillmar_document;

/*
 * The archive in the file at path: the one the latest link run appended,
 * else the one before a PE file's certificate table, else the one in its
 * .qsite section (ELF or PE). On Windows, path is in the ANSI code page, as
 * main's argv gives it. NULL, with the reason in error, when the file cannot
 * be opened, is not a regular file, holds no archive in any of these places
 * or breaks any rule of the layout.
 * error may be NULL when the reason is not wanted.
 */
quillmar_archive* quillmar_open(const char* path, char* error, size_t error_size);

/* The same for the running executable (/proc/self/exe on Linux,
   GetModuleFileNameW on Windows). Reasons name the executable's path. */
quillmar_archive* quillmar_open_self(char* error, size_t error_size);

/* The number of documents, 0 to 1023. */
uint32_t quillmar_count(const quillmar_archive* archive);

/* Document index in header order (the order the linker met the files), or
   NULL past the end. */
const quillmar_document* quillmar_document_at(const quillmar_archive* archive, uint32_t index);

/* The document whose http_path equals http_path byte for byte, such as
   "/index.html", or NULL if there is none. When several share a path, the
   first in header order. O(log n) through an index built at open. */
const quillmar_document* quillmar_find(const quillmar_archive* archive, const char* http_path);

/* Where the archive was found. Signing and strip, run after quillmar-link,
   move or drop an archive at the file's end; one linked before signing, or
   carried in a section, survives them. */
typedef enum quillmar_place {
    QUILLMAR_PLACE_END = 0,              /* the file's last bytes, as quillmar-link appends it */
    QUILLMAR_PLACE_BEFORE_SIGNATURE = 1, /* a signed PE file: just before its certificate table */
    QUILLMAR_PLACE_SECTION = 2           /* the section .qsite of an ELF or PE file */
} quillmar_place;

quillmar_place quillmar_archive_place(const quillmar_archive* archive);

/* "at the file's end", "before the signature" or "in section .qsite". */
const char* quillmar_place_name(quillmar_place place);

/* Releases the map and the index; NULL is allowed. */
void quillmar_close(quillmar_archive* archive);

#ifdef __cplusplus
}
#endif

#endif
