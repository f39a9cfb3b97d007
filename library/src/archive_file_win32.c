/*
 * Windows side of the same file interface as the POSIX build: files open with broad sharing, and
 * quillmar_file's length, kind and stamp come from GetFileInformationByHandle. Reads use
 * positioned ReadFile, maps are read-only views, and folders are listed with FindFirstFileA. The
 * handle field holds the HANDLE cast to intptr_t, or INVALID_HANDLE_VALUE after a status-only
 * query. Errors pass through known_reason so that common failures read like strerror text, and any
 * other code appears as its number.
 */
#include "archive_file.h"

#include <windows.h>

#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The text strerror would give for code, or NULL for none. */
static const char* known_reason(DWORD code)
{
    /* A malformed name is reported as missing, the same as a path that names nothing. */
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "Permission denied";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "Not enough memory";
    default:
        return NULL;
    }
}

/* Same contract as the POSIX fail: writes "what: why" into reason, cut to reason_size, and returns
   0 so callers can return it directly. */
static int fail(char* reason, size_t reason_size, const char* what, DWORD code)
{
    const char* why = known_reason(code);
    if (why == NULL) {
        snprintf(reason, reason_size, "%s: Windows error %lu", what, (unsigned long)code);
        return 0;
    }
    snprintf(reason, reason_size, "%s: %s", what, why);
    return 0;
}

/* The length, kind and stamp of the file behind handle; 0 with the code in
   GetLastError. */
static int describe(HANDLE handle, quillmar_file* file)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return 0;
    }
    /* The size comes in two 32-bit halves; high 1 and low 5 give 4294967301 bytes. */
    file->length = (uint64_t)info.nFileSizeHigh << 32 | info.nFileSizeLow;
    /* The directory attribute is checked first; a pipe or character device opens but is not a disk
       file, so it becomes OTHER. */
    file->kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? QUILLMAR_FILE_FOLDER
                 : GetFileType(handle) != FILE_TYPE_DISK          ? QUILLMAR_FILE_OTHER
                 : QUILLMAR_FILE_REGULAR;
    /* The volume serial and the 64-bit file index together identify one file, as st_dev and st_ino
       do on POSIX. */
    file->stamp.volume = info.dwVolumeSerialNumber;
    file->stamp.index = (uint64_t)info.nFileIndexHigh << 32 | info.nFileIndexLow;
    /* The FILETIME counts 100-nanosecond ticks since 1601, not nanoseconds since 1970, so stamps
       only compare with stamps from this platform. */
    file->stamp.modified = (int64_t)((uint64_t)info.ftLastWriteTime.dwHighDateTime << 32 |
                                     info.ftLastWriteTime.dwLowDateTime);
    /* This information has no separate change time, so changed mirrors modified and tracks writes
       only. */
    file->stamp.changed = file->stamp.modified;
    return 1;
}

/* On failure the handle is closed here, so the caller never owns it. GetLastError is read before
   CloseHandle, which may overwrite it. */
static int take_handle(HANDLE handle, quillmar_file* file, char* reason, size_t reason_size)
{
    if (!describe(handle, file)) {
        DWORD code = GetLastError();
        CloseHandle(handle);
        return fail(reason, reason_size, "cannot read", code);
    }
    file->handle = (intptr_t)handle;
    return 1;
}

/* Others may keep reading, writing and even renaming the file meanwhile:
   the linker appends to a target while servers run it. */
static const DWORD SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/* The path is taken in the ANSI code page. A folder opens successfully and comes back with kind
   FOLDER. */
int quillmar_file_open(const char* path, quillmar_file* file, char* reason, size_t reason_size)
{
    /* With backup semantics a folder opens too, so that it can be refused by name. */
    HANDLE handle =
        CreateFileA(path, GENERIC_READ, SHARING, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(reason, reason_size, "cannot open", GetLastError());
    }
    return take_handle(handle, file, reason, reason_size);
}

int quillmar_file_open_utf8(const char* path, quillmar_file* file, char* reason, size_t reason_size)
{
    /* With length -1 and no buffer, the call returns the UTF-16 units needed, terminator included.
       MB_ERR_INVALID_CHARS makes any invalid UTF-8 return 0. */
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
    if (length <= 0) {
        snprintf(reason, reason_size, "cannot open: the path is not UTF-8");
        return 0;
    }
    WCHAR* wide = malloc((size_t)length * sizeof *wide);
    if (wide == NULL) {
        return fail(reason, reason_size, "cannot open", ERROR_NOT_ENOUGH_MEMORY);
    }
    /* Converts into the buffer sized by the first call. */
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, length);
    HANDLE handle =
        CreateFileW(wide, GENERIC_READ, SHARING, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    free(wide);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(reason, reason_size, "cannot open", GetLastError());
    }
    return take_handle(handle, file, reason, reason_size);
}

int quillmar_file_open_self(quillmar_file* file, char* name, size_t name_size, char* reason, size_t reason_size)
{
    /* The longest path Windows knows, in UTF-16 units; on the heap, since
       several threads may open at once. */
    const DWORD longest = 32768;
    WCHAR* path = malloc(longest * sizeof *path);
    /* The placeholder is written first, so every failure below still leaves a readable name. */
    if (name_size > 0) {
        snprintf(name, name_size, "the running executable");
    }
    if (path == NULL) {
        return fail(reason, reason_size, "cannot open", ERROR_NOT_ENOUGH_MEMORY);
    }
    DWORD length = GetModuleFileNameW(NULL, path, longest);
    /* A result equal to the buffer size means the path was cut off, which is treated as failure,
       like 0. */
    if (length == 0 || length >= longest) {
        DWORD code = GetLastError();
        free(path);
        return fail(reason, reason_size, "cannot find the running executable", code);
    }
    /* If the UTF-8 form does not fit in name_size, the conversion fails and the placeholder
       replaces whatever partial bytes were written. */
    if (name_size > 0 && WideCharToMultiByte(CP_UTF8, 0, path, -1, name, (int)name_size, NULL, NULL) == 0) {
        snprintf(name, name_size, "the running executable");
    }
    /* Unlike quillmar_file_open, there is no FILE_FLAG_BACKUP_SEMANTICS here, so a folder at this
       path would fail to open. */
    HANDLE handle = CreateFileW(path, GENERIC_READ, SHARING, NULL, OPEN_EXISTING, 0, NULL);
    free(path);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(reason, reason_size, "cannot open", GetLastError());
    }
    return take_handle(handle, file, reason, reason_size);
}

/* Returns the count read, 0 at or past the end, or -1 with reason. Each request is capped at 1 GiB
   so it fits a DWORD; asking for 3 GiB reads at most 1 GiB, and the caller must ask again for the
   rest. */
int64_t quillmar_file_read_some(const quillmar_file* file, uint64_t position, void* out, size_t size, char* reason,
                                size_t reason_size)
{
    OVERLAPPED where;
    ZeroMemory(&where, sizeof where);
    where.Offset = (DWORD)position;
    where.OffsetHigh = (DWORD)(position >> 32);
    DWORD wanted = size > 0x40000000 ? 0x40000000 : (DWORD)size;
    DWORD got = 0;
    if (!ReadFile((HANDLE)file->handle, out, wanted, &got, &where)) {
        DWORD code = GetLastError();
        /* A read at or past the end of the file counts as end of data, not as an error. */
        if (code == ERROR_HANDLE_EOF) {
            return 0;
        }
        const char* why = known_reason(code);
        if (why != NULL) {
            snprintf(reason, reason_size, "%s", why);
        } else {
            snprintf(reason, reason_size, "Windows error %lu", (unsigned long)code);
        }
        return -1;
    }
    return got;
}

int quillmar_file_duplicate(int descriptor, quillmar_file* file, char* reason, size_t reason_size)
{
    /* _get_osfhandle gives -1 for an invalid descriptor and -2 for one with no stream behind it;
       both are refused. */
    intptr_t original = _get_osfhandle(descriptor);
    HANDLE copy;
    if (original == -1 || original == -2) {
        snprintf(reason, reason_size, "cannot open: Bad file descriptor");
        return 0;
    }
    /* The caller keeps its CRT descriptor, and the duplicate with the same access rights belongs
       to file. */
    if (!DuplicateHandle(GetCurrentProcess(), (HANDLE)original, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return fail(reason, reason_size, "cannot open", GetLastError());
    }
    return take_handle(copy, file, reason, reason_size);
}

uint64_t quillmar_map_alignment(void)
{
    /* MapViewOfFile offsets must be multiples of the allocation granularity, which is coarser than
       the page size. */
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwAllocationGranularity;
}

void* quillmar_file_map(const quillmar_file* file, uint64_t start, uint64_t length, char* reason, size_t reason_size)
{
    if (length > (uint64_t)SIZE_MAX) {
        snprintf(reason, reason_size, "cannot map the archive: it is larger than the address space");
        return NULL;
    }
    /* Sizes of 0 and 0 map the whole file at its current length; the view below picks the window. */
    HANDLE mapping = CreateFileMappingA((HANDLE)file->handle, NULL, PAGE_READONLY, 0, 0, NULL);
    if (mapping == NULL) {
        fail(reason, reason_size, "cannot map the archive", GetLastError());
        return NULL;
    }
    void* base = MapViewOfFile(mapping, FILE_MAP_READ, (DWORD)(start >> 32), (DWORD)start, (SIZE_T)length);
    /* The error is saved before CloseHandle can replace it. */
    DWORD code = GetLastError();
    /* The view keeps the mapping alive by itself. */
    CloseHandle(mapping);
    if (base == NULL) {
        fail(reason, reason_size, "cannot map the archive", code);
    }
    return base;
}

void quillmar_unmap(void* base, size_t length)
{
    (void)length;
    UnmapViewOfFile(base);
}

void quillmar_file_close(quillmar_file* file)
{
    CloseHandle((HANDLE)file->handle);
}

int quillmar_file_refresh(quillmar_file* file, char* reason, size_t reason_size)
{
    if (!describe((HANDLE)file->handle, file)) {
        return fail(reason, reason_size, "cannot read", GetLastError());
    }
    return 1;
}

int quillmar_folder_list(const char* path, int (*add)(void* context, const char* name), void* context, char* reason,
                         size_t reason_size)
{
    /* Builds a search pattern from path: "C:\site" becomes "C:\site\*", "C:" becomes "C:*" and ""
       becomes "*". The three extra bytes hold the separator, the star and the terminator. */
    size_t length = strlen(path);
    char* pattern = malloc(length + 3);
    if (pattern == NULL) {
        return fail(reason, reason_size, "cannot list the folder", ERROR_NOT_ENOUGH_MEMORY);
    }
    memcpy(pattern, path, length);
    char last = length > 0 ? path[length - 1] : '/';
    strcpy(pattern + length, last == '/' || last == '\\' || last == ':' ? "*" : "\\*");
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern, &entry);
    free(pattern);
    if (find == INVALID_HANDLE_VALUE) {
        /* A drive's root has no "." or "..": empty, it yields nothing at all. */
        DWORD code = GetLastError();
        /* A search that matches nothing counts as an empty listing, not a failure. */
        return code == ERROR_FILE_NOT_FOUND ? 1 : fail(reason, reason_size, "cannot list the folder", code);
    }
    do {
        /* Inside do-while, continue jumps to the loop condition, so FindNextFileA still moves on
           to the next entry. */
        if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) {
            continue;
        }
        /* A zero from add ends the walk early and still reports success. */
        if (!add(context, entry.cFileName)) {
            FindClose(find);
            return 1;
        }
    } while (FindNextFileA(find, &entry));
    /* The loop ends when FindNextFileA fails, and only ERROR_NO_MORE_FILES is a normal end. */
    DWORD code = GetLastError();
    FindClose(find);
    return code == ERROR_NO_MORE_FILES ? 1 : fail(reason, reason_size, "cannot list the folder", code);
}

/* A handle that reads nothing, for what the file is and where it lies. */
static HANDLE open_for_status(const char* path)
{
    return CreateFileA(path, 0, SHARING, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

static void say(char* reason, size_t reason_size, DWORD code)
{
    /* Writes the bare reason without a "what:" prefix, as the POSIX status and real-path calls do
       with strerror. */
    const char* why = known_reason(code);
    if (why != NULL) {
        snprintf(reason, reason_size, "%s", why);
    } else {
        snprintf(reason, reason_size, "Windows error %lu", (unsigned long)code);
    }
}

int quillmar_path_status(const char* path, quillmar_file* file, int* is_link, int* missing, char* reason,
                         size_t reason_size)
{
    /* GetFileAttributesA does not follow a reparse point, while the CreateFileA in open_for_status
       does, so is_link describes the path itself and the stamp describes its target. */
    DWORD attributes = GetFileAttributesA(path);
    *is_link = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    *missing = 0;
    HANDLE handle = open_for_status(path);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        *missing = attributes == INVALID_FILE_ATTRIBUTES &&
                   (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND);
        say(reason, reason_size, code);
        return 0;
    }
    int described = describe(handle, file);
    DWORD code = GetLastError();
    CloseHandle(handle);
    if (!described) {
        say(reason, reason_size, code);
        return 0;
    }
    /* INVALID_HANDLE_VALUE marks a file that has a status but no open handle. */
    file->handle = (intptr_t)INVALID_HANDLE_VALUE;
    return 1;
}

char* quillmar_real_path(const char* path, char* reason, size_t reason_size)
{
    HANDLE handle = open_for_status(path);
    if (handle == INVALID_HANDLE_VALUE) {
        say(reason, reason_size, GetLastError());
        return NULL;
    }
    DWORD length = GetFinalPathNameByHandleA(handle, NULL, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    char* real = length > 0 ? malloc(length + 1) : NULL;
    if (real == NULL ||
        GetFinalPathNameByHandleA(handle, real, length + 1, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) == 0) {
        /* Reports ERROR_NOT_ENOUGH_MEMORY when malloc failed, and otherwise the failed call's own
           code. */
        say(reason, reason_size, length > 0 && real == NULL ? ERROR_NOT_ENOUGH_MEMORY : GetLastError());
        free(real);
        real = NULL;
    }
    CloseHandle(handle);
    return real;
}

int quillmar_path_within(const char* inner, const char* outer)
{
    /* The bytes are compared with case kept, so "C:\Site" is not within "C:\site". With outer
       "C:\site", "C:\site\a.txt" passes because the next byte is '\', and "C:\sites" fails. */
    size_t length = strlen(outer);
    if (strncmp(inner, outer, length) != 0) {
        return 0;
    }
    /* A drive's root already ends in the separator. */
    return inner[length] == '\0' || inner[length] == '\\' || (length > 0 && outer[length - 1] == '\\');
}
