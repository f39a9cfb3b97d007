/* pread, mmap and O_CLOEXEC need POSIX.1-2008, realpath its XSI part;
   64-bit positions also on 32-bit systems. */
#define _POSIX_C_SOURCE 200809L
#define _XOPEN_SOURCE 700
#define _FILE_OFFSET_BITS 64

#include "archive_file.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* The array size is -1, which will not compile, unless off_t is 8 bytes; a 32-bit build without
   64-bit positions stops here. */
typedef char quillmar_needs_64_bit_positions[sizeof(off_t) == 8 ? 1 : -1];

/* Writes "what: why" into reason, cut to reason_size, and returns 0 so a caller can return it
   directly as its failure. */
static int fail(char* reason, size_t reason_size, const char* what, const char* why)
{
    snprintf(reason, reason_size, "%s: %s", what, why);
    return 0;
}

static int64_t nanoseconds(struct timespec time)
{
    /* Whole seconds times 10^9 plus the fraction: {2 s, 500 ns} gives 2000000500. */
    return (int64_t)time.tv_sec * 1000000000 + time.tv_nsec;
}

static void describe(const struct stat* status, quillmar_file* file)
{
    /* Shared by take_descriptor, refresh and path_status. A FIFO, device or socket becomes OTHER. */
    file->length = (uint64_t)status->st_size;
    file->kind = S_ISREG(status->st_mode)   ? QUILLMAR_FILE_REGULAR
                 : S_ISDIR(status->st_mode) ? QUILLMAR_FILE_FOLDER
                 : QUILLMAR_FILE_OTHER;
    /* Device and inode together identify the file, so a replaced file shows up even when its times
       match. */
    file->stamp.volume = (uint64_t)status->st_dev;
    file->stamp.index = (uint64_t)status->st_ino;
    file->stamp.modified = nanoseconds(status->st_mtim);
    file->stamp.changed = nanoseconds(status->st_ctim);
}

/* Takes ownership of descriptor: on failure it is closed here, and on success it belongs to file
   until quillmar_file_close. */
static int take_descriptor(int descriptor, quillmar_file* file, char* reason, size_t reason_size)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        /* errno is saved first, since close may change it. */
        int error = errno;
        close(descriptor);
        return fail(reason, reason_size, "cannot read", strerror(error));
    }
    file->handle = descriptor;
    describe(&status, file);
    return 1;
}

/* Returns 1 with file filled in, or 0 with reason. O_CLOEXEC keeps the descriptor out of programs
   started by exec. */
int quillmar_file_open(const char* path, quillmar_file* file, char* reason, size_t reason_size)
{
    /* Without O_NONBLOCK, opening a FIFO waits for a writer that may never come. */
    int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return fail(reason, reason_size, "cannot open", strerror(errno));
    }
    return take_descriptor(descriptor, file, reason, reason_size);
}

int quillmar_file_open_utf8(const char* path, quillmar_file* file, char* reason, size_t reason_size)
{
    /* Paths are bytes here; UTF-8 ones need nothing else. */
    return quillmar_file_open(path, file, reason, reason_size);
}

int quillmar_file_open_self(quillmar_file* file, char* name, size_t name_size, char* reason, size_t reason_size)
{
    static const char SELF[] = "/proc/self/exe";
    /* readlink does not add a terminator, so one byte is kept for it. A longer target is cut to
       name_size - 1 bytes, and a name_size of 0 or 1 skips the call and falls back to the link's
       own name. */
    ssize_t length = name_size > 1 ? readlink(SELF, name, name_size - 1) : -1;
    if (length > 0) {
        name[length] = '\0';
    } else if (name_size > 0) {
        snprintf(name, name_size, "%s", SELF);
    }
    int descriptor = open(SELF, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return fail(reason, reason_size, "cannot open", strerror(errno));
    }
    return take_descriptor(descriptor, file, reason, reason_size);
}

int64_t quillmar_file_read_some(const quillmar_file* file, uint64_t position, void* out, size_t size, char* reason,
                                size_t reason_size)
{
    /* A position beyond off_t's range reads as end of data, with no error. */
    if (position > (uint64_t)INT64_MAX) {
        return 0;
    }
    /* The cap keeps the byte count representable in pread's ssize_t result; a short count is a
       valid return. */
    if (size > (size_t)SSIZE_MAX) {
        size = (size_t)SSIZE_MAX;
    }
    for (;;) {
        ssize_t got = pread((int)file->handle, out, size, (off_t)position);
        if (got >= 0) {
            return got;
        }
        /* EINTR means a signal stopped the call before any data arrived, so the read is simply
           retried. */
        if (errno != EINTR) {
            snprintf(reason, reason_size, "%s", strerror(errno));
            return -1;
        }
    }
}

int quillmar_file_duplicate(int descriptor, quillmar_file* file, char* reason, size_t reason_size)
{
    /* The lowest free descriptor at or above 0, opened with close-on-exec set in the same step.
       The caller keeps its own descriptor. */
    int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return fail(reason, reason_size, "cannot open", strerror(errno));
    }
    return take_descriptor(copy, file, reason, reason_size);
}

uint64_t quillmar_map_alignment(void)
{
    /* mmap offsets must be multiples of the page size. */
    return (uint64_t)sysconf(_SC_PAGESIZE);
}

void* quillmar_file_map(const quillmar_file* file, uint64_t start, uint64_t length, char* reason, size_t reason_size)
{
    /* A length beyond size_t on a 32-bit build, or a start beyond off_t's range, is refused with
       EFBIG's text. */
    if (length > (uint64_t)SIZE_MAX || start > (uint64_t)INT64_MAX) {
        fail(reason, reason_size, "cannot map the archive", strerror(EFBIG));
        return NULL;
    }
    /* The map is read-only and private; the caller releases it with quillmar_unmap and the same
       length. */
    void* base = mmap(NULL, (size_t)length, PROT_READ, MAP_PRIVATE, (int)file->handle, (off_t)start);
    if (base == MAP_FAILED) {
        fail(reason, reason_size, "cannot map the archive", strerror(errno));
        return NULL;
    }
    return base;
}

void quillmar_unmap(void* base, size_t length)
{
    munmap(base, length);
}

void quillmar_file_close(quillmar_file* file)
{
    close((int)file->handle);
}

/* Re-reads the status of the already open descriptor, so a changed stamp shows a write or a
   replacement since the last call. */
int quillmar_file_refresh(quillmar_file* file, char* reason, size_t reason_size)
{
    struct stat status;
    if (fstat((int)file->handle, &status) != 0) {
        return fail(reason, reason_size, "cannot read", strerror(errno));
    }
    describe(&status, file);
    return 1;
}

int quillmar_folder_list(const char* path, int (*add)(void* context, const char* name), void* context, char* reason,
                         size_t reason_size)
{
    /* add runs once per entry, in readdir's unspecified order. A zero from add stops the walk and
       still counts as success. */
    DIR* folder = opendir(path);
    if (folder == NULL) {
        return fail(reason, reason_size, "cannot list the folder", strerror(errno));
    }
    for (;;) {
        /* Only a changed errno tells a failed read from the listing's end. */
        errno = 0;
        struct dirent* entry = readdir(folder);
        if (entry == NULL) {
            /* errno is saved before closedir can change it. */
            int error = errno;
            closedir(folder);
            return error == 0 ? 1 : fail(reason, reason_size, "cannot list the folder", strerror(error));
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (!add(context, entry->d_name)) {
            closedir(folder);
            return 1;
        }
    }
}

int quillmar_path_status(const char* path, quillmar_file* file, int* is_link, int* missing, char* reason,
                         size_t reason_size)
{
    struct stat status;
    *is_link = 0;
    *missing = 0;
    /* A failed lstat falls through to stat, which fails in the same way and sets missing. */
    if (lstat(path, &status) == 0 && S_ISLNK(status.st_mode)) {
        *is_link = 1;
        /* A link that leads nowhere is there all the same. */
        if (stat(path, &status) != 0) {
            snprintf(reason, reason_size, "%s", strerror(errno));
            return 0;
        }
    } else if (stat(path, &status) != 0) {
        *missing = errno == ENOENT || errno == ENOTDIR;
        snprintf(reason, reason_size, "%s", strerror(errno));
        return 0;
    }
    /* A handle of -1 marks a status with no open descriptor. */
    file->handle = -1;
    describe(&status, file);
    return 1;
}

char* quillmar_real_path(const char* path, char* reason, size_t reason_size)
{
    /* realpath resolves ".", ".." and links, and fails when the path does not exist; the caller
       frees the result. */
    char* real = realpath(path, NULL);
    if (real == NULL) {
        snprintf(reason, reason_size, "%s", strerror(errno));
    }
    return real;
}

int quillmar_path_within(const char* inner, const char* outer)
{
    /* With outer "/srv/site", "/srv/site/a" passes because the next byte is '/', while
       "/srv/sites" fails on 's'. */
    size_t length = strlen(outer);
    if (strncmp(inner, outer, length) != 0) {
        return 0;
    }
    /* The root "/" already ends in the separator. */
    return inner[length] == '\0' || inner[length] == '/' || (length > 0 && outer[length - 1] == '/');
}
