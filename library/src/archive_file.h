#ifndef QUILLMAR_ARCHIVE_FILE_H
#define QUILLMAR_ARCHIVE_FILE_H

/* What the library needs from the operating system: a file opened for
   reading and what kind of file it is, reads at a position, and a
   read-only map of part of it. One implementation per system. Functions that
   fail return 0 and put a one-line reason into reason. */

#include <stddef.h>
#include <stdint.h>

typedef enum quillmar_file_kind { QUILLMAR_FILE_REGULAR, QUILLMAR_FILE_FOLDER, QUILLMAR_FILE_OTHER } quillmar_file_kind;

typedef struct quillmar_file {
    intptr_t handle;
    uint64_t length;
    quillmar_file_kind kind;
} quillmar_file;

/* Only whole pages can be mapped, so a view may begin a little before the
   bytes asked for; bytes points at the first one asked for. */
typedef struct quillmar_view {
    const unsigned char* bytes;
    void* base;
    size_t base_length;
} quillmar_view;

/* Opens without blocking (a FIFO must not hang the caller) and tells what
   kind of file it is; the caller refuses all but a regular file. Reasons:
   "cannot open: ..." or "cannot read: ...". */
int quillmar_file_open(const char* path, quillmar_file* file, char* reason, size_t reason_size);

/* The running executable; name receives its path for messages. */
int quillmar_file_open_self(quillmar_file* file, char* name, size_t name_size, char* reason, size_t reason_size);

/* Exactly size bytes at position. */
int quillmar_file_read_at(const quillmar_file* file, uint64_t position, void* out, size_t size);

/* size bytes from offset, read-only; size is never 0. The view outlives the
   file's handle. */
int quillmar_file_map(const quillmar_file* file, uint64_t offset, uint64_t size, quillmar_view* view, char* reason,
                      size_t reason_size);

void quillmar_view_release(quillmar_view* view);
void quillmar_file_close(quillmar_file* file);

#endif
