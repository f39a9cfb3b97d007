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
 * Errors: every function that can fail writes a one-line, never empty,
 * reason into the caller's buffer (cut to error_size - 1 characters; a
 * buffer of QUILLMAR_ERROR_SIZE bytes holds any reason whole).
 * quillmar_open_path and quillmar_open_executable also say what kind of
 * failure it was (quillmar_status); quillmar_open and quillmar_open_self
 * return NULL.
 * The library never prints, never ends the process and keeps no state
 * outside the archive handle.
 *
 * Lifetimes: every pointer the library hands out (documents, their texts and
 * data) stays valid until quillmar_close on the archive it came from.
 *
 * Threads: opening and closing touch only the handle being made or closed.
 * Between them, any number of threads may call quillmar_count,
 * quillmar_document_at, quillmar_find, quillmar_document_sha256,
 * quillmar_document_read, quillmar_document_read_sha256,
 * quillmar_media_type, quillmar_find_twin, quillmar_find_for and
 * quillmar_folder_problem on the same archive at once and read the data;
 * nothing changes after the archive is opened.
 *
 * The file must not shrink while an archive from it is open: the bytes are
 * mapped, and a read past a file's new end ends the process with SIGBUS on
 * POSIX systems. quillmar-link only ever appends, which is harmless.
 *
 * Reading without a map: quillmar_open_unmapped, quillmar_open_descriptor
 * and quillmar_open_reader check and index the archive the same way, into
 * memory the library owns, and never map the file. Their documents have
 * data NULL; quillmar_document_read copies a document's bytes into the
 * caller's buffer and quillmar_document_position tells where they lie in
 * the file (for sendfile). A file that shrinks or is rewritten meanwhile
 * then means a failed read with a reason, never a signal. A program that
 * serves a file others may replace or truncate uses these; one that reads
 * its own executable or a file nobody rewrites may keep the map.
 */

#include <stddef.h>
#include <stdint.h>

#include <quillmar/version.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for any reason the library writes, its terminator included. */
#define QUILLMAR_ERROR_SIZE 512

typedef struct quillmar_archive quillmar_archive;

/* Why an archive could not be opened. */
typedef enum quillmar_status {
    QUILLMAR_OK = 0,
    /* Missing, unreadable, a folder or another kind of file than a regular one. */
    QUILLMAR_CANNOT_OPEN,
    /* No archive magic where the reader looks: a file, or an executable,
       that was never linked (a server may fall back to a folder). */
    QUILLMAR_NO_ARCHIVE,
    /* A magic was found, but the archive it leads to breaks a rule of the
       layout. */
    QUILLMAR_DAMAGED,
    /* Memory for the index could not be had. */
    QUILLMAR_OUT_OF_MEMORY
} quillmar_status;

typedef struct quillmar_document {
    const char* http_path;    /* NUL-terminated, as stored */
    const char* content_type; /* NUL-terminated, as stored */
    const void* data;         /* size bytes, valid until quillmar_close; NULL when opened unmapped or from a folder */
    uint32_t size;
} quillmar_document;

/*
 * The archive in the file at path: the one the latest link run appended,
 * else the one before a PE file's certificate table, else the one in its
 * .qsite section (ELF or PE). On Windows, path is in the ANSI code page, as
 * main's argv gives it. NULL, with the reason in error, when the file cannot
 * be opened, is not a regular file, holds no archive in any of these places
 * or breaks any rule of the layout. A .qsite section that exists but holds
 * no archive (cut short, or not the archive's bytes), a section table cut off
 * by the file's end or one of more than 65,536 sections make the file
 * damaged, unless an earlier place holds an archive; the reason then names
 * each place looked at.
 * error may be NULL when the reason is not wanted.
 */
quillmar_archive* quillmar_open(const char* path, char* error, size_t error_size);

/* The same for the running executable (/proc/self/exe on Linux,
   GetModuleFileNameW on Windows). Reasons name the executable's path. */
quillmar_archive* quillmar_open_self(char* error, size_t error_size);

/* quillmar_open and quillmar_open_self, telling the kind of failure apart:
   QUILLMAR_OK with the archive in *archive, or another status with *archive
   NULL and the reason in error (which may be NULL). archive must not be
   NULL. quillmar_open_path takes path in UTF-8 on every system: Windows
   opens it through the wide API, so any name works whatever the ANSI code
   page, and a reason shows the path's UTF-8 bytes as on Linux. */
quillmar_status quillmar_open_path(const char* path, quillmar_archive** archive, char* error, size_t error_size);
quillmar_status quillmar_open_executable(quillmar_archive** archive, char* error, size_t error_size);

/* The version of the library linked in, "1.1.0"; QUILLMAR_VERSION is the
   version of the header compiled against. */
const char* quillmar_version(void);

/* The number of documents, 0 to 1023 (to QUILLMAR_FOLDER_MAX_DOCUMENTS
   for a folder). This and the two lookups below take a NULL archive as one
   without documents. */
uint32_t quillmar_count(const quillmar_archive* archive);

/* Document index in header order (the order the linker met the files), or
   NULL past the end. */
const quillmar_document* quillmar_document_at(const quillmar_archive* archive, uint32_t index);

/* The document whose http_path equals http_path byte for byte, such as
   "/index.html", or NULL if there is none (or http_path is NULL). When
   several share a path, the first in header order. O(log n) through an
   index built at open. */
const quillmar_document* quillmar_find(const quillmar_archive* archive, const char* http_path);

/* The SHA-256 digest of the document's size bytes of data, as 32 bytes
   (hex-encoded, the form sha256sum prints). It reads the data through the
   map, so like every read of data it needs a file that does not shrink
   while the archive is open, and an archive opened with a map
   (quillmar_document_read_sha256 reads any). Safe from several threads at
   once. */
void quillmar_document_sha256(const quillmar_document* document, unsigned char digest[32]);

/* The type to serve the document with: its stored content_type, unless
   that is "unknown" (what the linker stores for an extension it has no type
   for), empty, or holds bytes a header value cannot (control or non-ASCII
   bytes). Then a guess from the extension of the path's last segment,
   without regard to case: the linker's own table (so "/INDEX.HTML" gives
   "text/html"), then common web types (image/png, image/svg+xml, font/woff2,
   application/json; charset=utf-8, ...), else "application/octet-stream".
   The text lives until quillmar_close. Safe from several threads at once. */
const char* quillmar_media_type(const quillmar_document* document);

/* Whether documents of media_type (such as quillmar_media_type gives) are
   worth compressing: 1 for every text type, JavaScript, JSON and XML (with any
   +json or +xml type), SVG, WebAssembly, uncompressed fonts (ttf, otf) and
   bitmaps (bmp, ico); 0 for other images, video, archives, woff and woff2
   (compressed inside), application/octet-stream and NULL. Parameters
   ("; charset=utf-8") and case do not count. Safe from several threads. */
int quillmar_media_type_compressible(const char* media_type);

/* Where the archive was found. Signing and strip, run after quillmar-link,
   move or drop an archive at the file's end; one linked before signing, or
   carried in a section, survives them. */
typedef enum quillmar_place {
    QUILLMAR_PLACE_END = 0,              /* the file's last bytes, as quillmar-link appends it */
    QUILLMAR_PLACE_BEFORE_SIGNATURE = 1, /* a signed PE file: just before its certificate table */
    QUILLMAR_PLACE_SECTION = 2           /* the section .qsite of an ELF or PE file */
} quillmar_place;

/* Places are numbered from 0 to QUILLMAR_PLACE_COUNT - 1 in the order the
   reader looks in them. */
#define QUILLMAR_PLACE_COUNT 3

quillmar_place quillmar_archive_place(const quillmar_archive* archive);

/* "at the file's end", "before the signature" or "in section .qsite";
   "an unknown place" for any other value. */
const char* quillmar_place_name(quillmar_place place);

/* The archive in one place of the file at path, whichever the places before
   it hold: as quillmar_open_path (path in UTF-8, the same statuses), but
   QUILLMAR_NO_ARCHIVE when that place holds none, and QUILLMAR_DAMAGED when
   it is a .qsite section that holds none. quillmar_open_path reads the first
   place that holds an archive; asking for each place tells whether it hides
   another, as an archive appended to a program whose .qsite section holds
   one does until strip drops it. */
quillmar_status quillmar_open_place(const char* path, quillmar_place place, quillmar_archive** archive, char* error,
                                    size_t error_size);


/* Reading without a map. Each open below checks every rule that
   quillmar_open_path checks, with the same statuses and reasons, and keeps
   the index in memory of its own; a failed read while it checks is
   QUILLMAR_CANNOT_OPEN, "cannot read the file at position N: why". */

/* The file at path (UTF-8 on every system, as for quillmar_open_path),
   kept open for reading until quillmar_close. */
quillmar_status quillmar_open_unmapped(const char* path, quillmar_archive** archive, char* error, size_t error_size);

/* The running executable (as quillmar_open_executable), kept open. */
quillmar_status quillmar_open_executable_unmapped(quillmar_archive** archive, char* error, size_t error_size);

/* A file the caller opened for reading: a descriptor on POSIX systems, a C
   runtime descriptor on Windows (_open, _fileno, _open_osfhandle). The
   library reads through a duplicate of its own, closed by quillmar_close,
   so the caller may close descriptor at once. Every read gives its
   position, so the descriptor's offset is never used (on Windows the reads
   do move the offset the duplicate shares with it). name stands for the
   file in reasons ("descriptor N" when NULL). */
quillmar_status quillmar_open_descriptor(int descriptor, const char* name, quillmar_archive** archive, char* error,
                                         size_t error_size);

/* Reads supplied by the caller, for files the library cannot open itself
   (a file inside another, a remote or encrypted store, a test that breaks
   its reads on purpose). */
typedef struct quillmar_reader {
    /* Handed back to read unchanged; the caller keeps it valid until
       quillmar_close. */
    void* context;
    /* The file's length in bytes; the archive is looked for at its end. */
    uint64_t length;
    /* Copies up to size bytes from position into buffer, as pread does: the
       number copied, fewer only where the file ends (0 at or past its end);
       or -1 after writing a one-line reason into error (error_size bytes,
       never 0), which the library puts into its own. The library asks again
       for the rest of a short read. Called from every thread that calls
       quillmar_document_read on the archive, so it must be safe to call from
       several threads at once when the archive is read from several. */
    int64_t (*read)(void* context, uint64_t position, void* buffer, size_t size, char* error, size_t error_size);
} quillmar_reader;

/* The archive read through reader, which is copied. name stands for the
   file in reasons ("the reader" when NULL). */
quillmar_status quillmar_open_reader(const quillmar_reader* reader, const char* name, quillmar_archive** archive,
                                     char* error, size_t error_size);

/* Where the document's first byte lies in the file the archive was opened
   from, for sendfile or TransmitFile: the content area's start plus the
   document's offset in it. Valid for every archive, mapped or not. */
uint64_t quillmar_document_position(const quillmar_archive* archive, const quillmar_document* document);

/* Copies up to size bytes of the document's data, from offset within it,
   into buffer, as pread does: the number copied, fewer than size only where
   the document ends (0 at or past its end). -1, with a one-line reason in
   error (which may be NULL), when the file cannot be read or ends before
   the document does: a file cut short or rewritten since the open. Reads a
   mapped archive from its map, with the map's contract; any other through
   the file or the reader. Safe from several threads at once. */
int64_t quillmar_document_read(const quillmar_archive* archive, const quillmar_document* document, uint64_t offset,
                               void* buffer, size_t size, char* error, size_t error_size);

/* quillmar_document_sha256 through quillmar_document_read: 1 with the digest
   written, or 0 with the reason in error when a read fails. For every
   archive, mapped or not. Safe from several threads at once. */
int quillmar_document_read_sha256(const quillmar_archive* archive, const quillmar_document* document,
                                  unsigned char digest[32], char* error, size_t error_size);

/* Compressed twins. A document may have twins beside it in the archive,
   its bytes compressed in a content coding: "NAME.br" (br) and "NAME.gz"
   (gzip) for the document at "NAME". quillmar-serve sends a twin, with the
   original's type, to a client that takes its coding, br before gzip, and
   the stored bytes to any other; these calls make the same choice. A twin
   is found only through its original: a path whose document is missing has
   no answer, even when "NAME.br" exists. Asked for by its own path, a twin
   is a document like any other, sent as stored. The calls below are safe
   from several threads at once and allocate nothing. */

/* 1 when the Accept-Encoding value accept_encoding lets bytes in coding
   ("br", "gzip") be sent, else 0: it names the coding (gzip also as
   x-gzip), or "*", with a quality above zero ("q=0" refuses), and does not
   refuse the coding by name. Names and "q" are matched without regard to
   case; spaces and tabs around elements and parameters are skipped. 0 for a
   NULL accept_encoding (no header) or coding. */
int quillmar_accepts_coding(const char* accept_encoding, const char* coding);

/* The twin of original in coding ("br" or "gzip"), or NULL when the archive
   has none or coding is another. */
const quillmar_document* quillmar_find_twin(const quillmar_archive* archive, const quillmar_document* original,
                                            const char* coding);

/* What to send for a request. */
typedef struct quillmar_choice {
    /* The document to send: a twin, the original, or NULL when the archive
       has no document at the path. */
    const quillmar_document* document;
    /* The Content-Encoding to send it with, "br" or "gzip", or NULL for the
       stored bytes. Lives as long as the library. */
    const char* coding;
    /* 1 when the original has a twin, so that the answer depends on
       Accept-Encoding and caches must be told (Vary: Accept-Encoding),
       whichever was chosen; else 0. */
    int varies;
} quillmar_choice;

/* The document at http_path (found as quillmar_find finds it, byte for
   byte: a folder's "/blog/" is not its "/blog/index.html", which a server
   resolves first) and the twin of it to send to a client whose
   Accept-Encoding is accept_encoding (NULL when the request has none): the
   first twin the archive holds, in the order br then gzip, whose coding the
   client takes, else the original. Nothing refuses the stored bytes: with
   "identity;q=0" and no twin the client takes, they are still the answer.
   choice must not be NULL. */
void quillmar_find_for(const quillmar_archive* archive, const char* http_path, const char* accept_encoding,
                       quillmar_choice* choice);

/* Developing against the folder. A program that serves the site linked
   onto it can serve the folder the site is linked from instead, with the
   same calls: quillmar_open_folder gives a handle that every call above
   takes, holding the documents quillmar-link would put into the archive,
   in its order, with its HTTP paths and stored types, and the folder's own
   ".br" and ".gz" files as twins (nothing is compressed here). A
   document's bytes are read from its file when quillmar_document_read asks
   for them (data is NULL, quillmar_document_position 0; the digest comes
   from quillmar_document_read_sha256).

   The handle is a snapshot of the folder's names, sizes and file times as
   the open found them. A read checks that the file is still the one the
   open saw, unchanged as far as its times and length tell, before it opens
   it (so a FIFO or a device put in its place is never opened), on the
   opened file, and after the read; otherwise it fails, "the file changed
   since the folder was opened", and never gives bytes of two versions. A
   program sees changes, additions and removals by opening the folder again.

   Where quillmar-link would refuse the folder the open still succeeds, and
   quillmar_folder_problem tells why, one line each: a path longer than 50
   characters (kept), more than 1023 documents (kept), a file or a whole of
   2 GiB or more (kept below 4 GiB), a name the walk cannot read, a
   subfolder it cannot list, a FIFO, socket or device (left out, never
   opened), a link back to a folder it lies in (left out). A symbolic link
   is followed, as the linker follows it, only where it leads to a place
   inside the folder; one that leads outside is left out, with a problem
   line (the linker would follow it). Paths longer than
   QUILLMAR_FOLDER_LONGEST_PATH are left out too. */

/* The longest http_path of a folder's documents (a linked archive's are at
   most 50 characters), and the most documents a folder handle holds. */
#define QUILLMAR_FOLDER_LONGEST_PATH 255u
#define QUILLMAR_FOLDER_MAX_DOCUMENTS 65536u

/* The folder at path, in the system's own encoding as quillmar-link takes
   it (on Windows the ANSI code page). QUILLMAR_OK with the handle in
   *archive; QUILLMAR_CANNOT_OPEN when path is no folder, cannot be listed
   or holds more than QUILLMAR_FOLDER_MAX_DOCUMENTS documents;
   QUILLMAR_OUT_OF_MEMORY. Release it with quillmar_close. */
quillmar_status quillmar_open_folder(const char* path, quillmar_archive** archive, char* error, size_t error_size);

/* The number of problem lines of a folder handle, 0 for any other. */
uint32_t quillmar_folder_problem_count(const quillmar_archive* archive);

/* Problem line index, such as "/a/long/path: longer than 50 characters,
   which quillmar-link refuses", or NULL past the end; it lives until
   quillmar_close. */
const char* quillmar_folder_problem(const quillmar_archive* archive, uint32_t index);

/* Releases the map or the file, and the index; NULL is allowed. */
void quillmar_close(quillmar_archive* archive);

#ifdef __cplusplus
}
#endif

#endif
