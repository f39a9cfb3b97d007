#ifndef QUILLMAR_ARCHIVE_FILE_H
#define QUILLMAR_ARCHIVE_FILE_H

/* What the library needs from the operating system: a file opened for
   reading and what kind of file it is, reads at a position, and a
   read-only map of part of it. One implementation per system. Functions that
   fail return 0 and put a one-line reason into reason. */

#include <stddef.h>
#include <stdint.h>

typedef enum quillmar_file_kind { QUILLMAR_FILE_REGULAR, QUILLMAR_FILE_FOLDER, QUILLMAR_FILE_OTHER } quillmar_file_kind;

/* What tells one file from another, and a rewritten file from the one it
   was: the volume and the file's number on it, and its times in the
   system's own units (compared for equality only). Where a system has no
   change time, the last write's stands for it. */
typedef struct quillmar_file_stamp {
    uint64_t volume;
    uint64_t index;
    int64_t modified;
    int64_t changed;
} quillmar_file_stamp;

typedef struct quillmar_file {
    intptr_t handle;
    uint64_t length;
    quillmar_file_kind kind;
    quillmar_file_stamp stamp;
} quillmar_file;

/* Opens without blocking (a FIFO must not hang the caller) and tells what
   kind of file it is; the caller refuses all but a regular file. Reasons:
   "cannot open: ..." or "cannot read: ...". */
int quillmar_file_open(const char* path, quillmar_file* file, char* reason, size_t reason_size);

/* The same with path in UTF-8 whatever the system's code page: Windows opens
   it through the wide API, other systems take it as quillmar_file_open does. */
int quillmar_file_open_utf8(const char* path, quillmar_file* file, char* reason, size_t reason_size);

/* The running executable; name receives its path for messages. */
int quillmar_file_open_self(quillmar_file* file, char* name, size_t name_size, char* reason, size_t reason_size);

/* Up to size bytes at position, as pread reads them: the number read, 0 at
   or past the file's end, or -1 with why in reason ("Input/output error").
   Safe from several threads on one file. */
int64_t quillmar_file_read_some(const quillmar_file* file, uint64_t position, void* out, size_t size, char* reason,
                                size_t reason_size);

/* A duplicate of the caller's descriptor (on Windows a C runtime
   descriptor), which stays the caller's. */
int quillmar_file_duplicate(int descriptor, quillmar_file* file, char* reason, size_t reason_size);

/* A map begins at a multiple of this: the page size, or on Windows the
   allocation granularity. */
uint64_t quillmar_map_alignment(void);

/* length bytes from start, a multiple of the alignment, read-only; length is
   never 0. The map outlives the file's handle. NULL on failure. */
void* quillmar_file_map(const quillmar_file* file, uint64_t start, uint64_t length, char* reason, size_t reason_size);

/* Releases what quillmar_file_map made. */
void quillmar_unmap(void* base, size_t length);

void quillmar_file_close(quillmar_file* file);

/* The length, kind and stamp of the open file once more, into file. */
int quillmar_file_refresh(quillmar_file* file, char* reason, size_t reason_size);

/* Walking a folder (path in the system's own encoding, as for
   quillmar_file_open; "/" joins a folder's path and a name). */

/* Calls add once for each name in the folder, "." and ".." left out, in
   the order the system lists them; add returns 0 to stop. 0 with "cannot
   list the folder: why" when the folder cannot be listed, also part way;
   1 when add stopped the listing. */
int quillmar_folder_list(const char* path, int (*add)(void* context, const char* name), void* context, char* reason,
                         size_t reason_size);

/* What path leads to, links followed, without opening it (a FIFO or a
   device is never opened): kind, length and stamp in file (its handle
   unused); *is_link when path itself is a symbolic link. 0 with the
   system's reason ("No such file or directory") when it cannot be had, and
   *missing set when path names nothing (any more). */
int quillmar_path_status(const char* path, quillmar_file* file, int* is_link, int* missing, char* reason,
                         size_t reason_size);

/* path with every link and every "." and ".." resolved, in memory the
   caller frees; NULL with the system's reason. */
char* quillmar_real_path(const char* path, char* reason, size_t reason_size);

/* Whether inner, a path quillmar_real_path gave, lies in or below the
   folder outer, another. */
int quillmar_path_within(const char* inner, const char* outer);

#endif
