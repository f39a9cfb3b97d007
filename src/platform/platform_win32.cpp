#include "platform/platform.h"
#include "platform/sorted_listing.h"
#include "platform/text_box.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

// The C runtime expands wildcard patterns in the arguments before main sees
// them, as a Windows program's start-up is expected to.
extern "C" {
int _dowildcard = -1;
}

platform_listing* platform_open_listing(const char* path)
{
    // "" + "\*" would name the root of the current drive.
    if (path[0] == '\0') {
        return nullptr;
    }
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return nullptr;
    }
    std::string pattern = path;
    char last = pattern.back();
    pattern += (last == '/' || last == '\\' || last == ':') ? "*" : "\\*";

    auto* listing = new platform_listing;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        // A drive's root has no "." or "..": empty, it yields nothing at all.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            return listing;
        }
        delete listing;
        return nullptr;
    }
    // Only ERROR_NO_MORE_FILES is the folder's end; any other error would
    // leave documents out of the listing.
    do {
        add_listed_name(listing, entry.cFileName);
    } while (FindNextFileA(find, &entry));
    DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) {
        delete listing;
        return nullptr;
    }
    sort_listed_names(listing);
    return listing;
}

int platform_join_path(char* out, size_t size, const char* folder_path, const char* name)
{
    // Windows reads "/" as "\" in every path but one that starts with \\?\:
    // that goes to the file system as written, and its root (\\?\Z:\)
    // already ends in the separator.
    if (std::strncmp(folder_path, "\\\\?\\", 4) == 0) {
        size_t length = std::strlen(folder_path);
        const char* separator = folder_path[length - 1] == '\\' ? "" : "\\";
        return std::snprintf(out, size, "%s%s%s", folder_path, separator, name);
    }
    return std::snprintf(out, size, "%s/%s", folder_path, name);
}

// A volume serial number is 32 bits wide, so this never names a real volume:
// a file whose identity could not be read is never taken for another.
constexpr uint64_t UNKNOWN_VOLUME = UINT64_MAX;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static uint64_t join_dwords(DWORD high, DWORD low)
{
    return (static_cast<uint64_t>(high) << 32) | low;
}

// Where the change time cannot be read, the last write's stands for both.
static platform_file_times times_of(const FILETIME& last_write)
{
    int64_t modified = static_cast<int64_t>(join_dwords(last_write.dwHighDateTime, last_write.dwLowDateTime));
    return {modified, modified};
}

// The change time moves with a rewrite of the bytes as the last write's does,
// and also with a change of attributes or of the number of links.
static platform_file_times times_of_handle(HANDLE handle, const FILETIME& last_write)
{
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return times_of(last_write);
    }
    return {basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart};
}

static bool status_of_handle(HANDLE handle, platform_file_status* status)
{
    SetLastError(NO_ERROR);
    DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        return false;
    }
    if (type != FILE_TYPE_DISK) {
        // A console, a pipe or a device such as NUL: nothing with an end to copy up to.
        status->kind = platform_file_kind::special;
        status->size = 0;
        status->identity = {UNKNOWN_VOLUME, 0};
        status->times = {0, 0};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    platform_file_times times;
    if (GetFileInformationByHandle(handle, &info)) {
        times = times_of_handle(handle, info.ftLastWriteTime);
    } else {
        // A stream opened only for writing may lack the right to read
        // attributes; a second handle on the same file asks for just that.
        HANDLE reader = ReOpenFile(handle, FILE_READ_ATTRIBUTES, SHARE_ALL, 0);
        if (reader == INVALID_HANDLE_VALUE) {
            return false;
        }
        bool read = GetFileInformationByHandle(reader, &info) != 0;
        if (read) {
            times = times_of_handle(reader, info.ftLastWriteTime);
        }
        CloseHandle(reader);
        if (!read) {
            return false;
        }
    }
    bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status->kind = folder ? platform_file_kind::folder : platform_file_kind::regular;
    status->size = folder ? 0 : join_dwords(info.nFileSizeHigh, info.nFileSizeLow);
    status->identity.volume = info.dwVolumeSerialNumber;
    status->identity.index = join_dwords(info.nFileIndexHigh, info.nFileIndexLow);
    status->times = times;
    return true;
}

// Opening the file (following links) tells devices apart from files and
// gives the identity; FILE_FLAG_BACKUP_SEMANTICS lets the same call open folders.
bool platform_file_status_of(const char* path, platform_file_status* status)
{
    HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        bool known = status_of_handle(handle, status);
        CloseHandle(handle);
        return known;
    }
    // A file that another program holds open without sharing, or whose
    // rights deny even its attributes, still has a folder entry that tells
    // kind and size, as stat tells them of a file its caller may not read.
    DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
        return false;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
        return false;
    }
    bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status->kind = folder ? platform_file_kind::folder : platform_file_kind::regular;
    status->size = folder ? 0 : join_dwords(data.nFileSizeHigh, data.nFileSizeLow);
    status->identity = {UNKNOWN_VOLUME, 0};
    status->times = times_of(data.ftLastWriteTime);
    return true;
}

bool platform_stream_status(FILE* stream, platform_file_status* status)
{
    intptr_t handle = _get_osfhandle(_fileno(stream));
    if (handle == -1) {
        return false;
    }
    return status_of_handle(reinterpret_cast<HANDLE>(handle), status);
}

bool platform_same_file(const platform_file_identity& a, const platform_file_identity& b)
{
    return a.volume != UNKNOWN_VOLUME && a.volume == b.volume && a.index == b.index;
}

bool platform_seek_end(FILE* stream)
{
    return _fseeki64(stream, 0, SEEK_END) == 0;
}

int64_t platform_tell(FILE* stream)
{
    __int64 position = _ftelli64(stream);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

static void install_console_handler();

void platform_open_standard_streams()
{
    // The first thing a run does: from here on a console event ends it the
    // linker's own way.
    install_console_handler();
    // _open takes the lowest free descriptor, as open() does on POSIX.
    for (;;) {
        int fd = _open("NUL", _O_RDWR | _O_BINARY);
        if (fd < 0) {
            return;
        }
        if (fd > 2) {
            _close(fd);
            return;
        }
    }
}

// The lock covers one byte so far past any real size that it never stands
// in the way of the run's own writes (a Windows lock also bars writes).
// Wine holds it as a POSIX lock on the Linux file, where the Linux build
// takes the same byte: runs of the two builds wait for each other.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7fffffff;

// target_handle is a handle of its own on the target's open file: closing
// the stream does not drop the lock, and a rollback reaches the file the run
// wrote, whatever the path names by then. Every handle a run opens on its
// target shares deletion, so a failed run can take away a file it created
// while the next run waits on it.
static HANDLE target_handle = INVALID_HANDLE_VALUE;
static bool target_locked;
static platform_file_status target_status;
// The target's path is kept for the rollback; one that does not fit counts
// as a target that cannot be opened.
constexpr size_t TARGET_PATH_SIZE = 4096;
static char target_path[TARGET_PATH_SIZE];

// Rollback state. A console event is handled on a thread of its own while
// the main thread goes on, so whoever moves the state from armed to taken
// does the rollback, and the other side leaves it alone.
constexpr LONG ROLLBACK_IDLE = 0;
constexpr LONG ROLLBACK_ARMED = 1;
constexpr LONG ROLLBACK_TAKEN = 2;
constexpr LONG ROLLBACK_DONE = 3;

// Held by the main thread while it creates the target and arms its removal,
// and taken by a console event before it looks at the rollback's state.
static SRWLOCK console_event_guard = SRWLOCK_INIT;

static char rollback_path[TARGET_PATH_SIZE]; // what to remove: the link's destination, for a link
static char rollback_aside_path[TARGET_PATH_SIZE + 64];
static int64_t rollback_length;
static bool rollback_remove;
// Armed while the run waits for the lock on a file it created: another run
// that took the lock first owns the file from then on.
static bool rollback_only_unlocked_and_empty;
static HANDLE main_thread;
static volatile LONG rollback_state = ROLLBACK_IDLE;

constexpr int MAX_OPEN_ATTEMPTS = 100;

static void release_target()
{
    CloseHandle(target_handle);
    target_handle = INVALID_HANDLE_VALUE;
    target_locked = false;
}

// The stream writes through a handle of its own on the same open file:
// closing it after the scan leaves the lock with target_handle. It is made
// from a handle opened here rather than by fopen, whose handles do not share
// deletion, and it does not append: every write lands where the run puts it.
static FILE* stream_on_target()
{
    HANDLE copy;
    if (!DuplicateHandle(GetCurrentProcess(), target_handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(copy);
        return nullptr;
    }
    // Above the standard descriptors, even when some of them could not be
    // filled: the banner and the messages must never go into the target.
    int below[3];
    int taken = 0;
    while (fd >= 0 && fd <= 2) {
        below[taken++] = fd;
        fd = _dup(fd);
    }
    while (taken > 0) {
        _close(below[--taken]);
    }
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
        _close(fd);
    }
    return stream;
}

static void give_reason(DWORD error, char* reason, size_t reason_size)
{
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                  reason, static_cast<DWORD>(reason_size), nullptr);
    // The system's texts end in a line break.
    while (length > 0 && (reason[length - 1] == '\n' || reason[length - 1] == '\r' || reason[length - 1] == ' ')) {
        reason[--length] = '\0';
    }
    if (length == 0) {
        std::snprintf(reason, reason_size, "Windows error %lu", static_cast<unsigned long>(error));
    }
}

static bool standard_error_is_target()
{
    platform_file_status errors;
    platform_file_status target;
    return platform_stream_status(stderr, &errors) && status_of_handle(target_handle, &target) &&
           target.kind == platform_file_kind::regular && platform_same_file(errors.identity, target.identity);
}

// Tried first, so that a wait is announced, unless the notice would go into
// the target itself.
static void lock_target(OVERLAPPED* far_byte)
{
    if (!LockFileEx(target_handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, far_byte)) {
        if (GetLastError() == ERROR_LOCK_VIOLATION && !standard_error_is_target()) {
            std::fprintf(stderr, "%s\n", TARGET_WAIT_NOTICE);
            std::fflush(stderr);
        }
        (void)LockFileEx(target_handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, far_byte);
    }
    target_locked = true;
}

static void arm_rollback(int64_t length, bool remove_file);

// Opens the target and, when this run has just created it, arms the removal
// of the file while it stays empty. A console event waits for the guard, so
// that it never comes between the two.
static bool open_and_arm(const char* path, bool* created, DWORD* error)
{
    AcquireSRWLockExclusive(&console_event_guard);
    // Wine reports a link that points nowhere as a file that exists already.
    bool absent = GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES;
    target_handle = CreateFileA(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    *error = GetLastError();
    bool opened = target_handle != INVALID_HANDLE_VALUE;
    if (opened) {
        *created = absent || *error != ERROR_ALREADY_EXISTS;
        if (*created && status_of_handle(target_handle, &target_status) &&
            target_status.kind == platform_file_kind::regular && target_status.size == 0) {
            arm_rollback(0, true);
            rollback_only_unlocked_and_empty = true;
        }
    }
    ReleaseSRWLockExclusive(&console_event_guard);
    return opened;
}

FILE* platform_open_target(const char* path, bool* created, char* reason, size_t reason_size)
{
    if (std::strlen(path) >= sizeof target_path) {
        give_reason(ERROR_FILENAME_EXCED_RANGE, reason, reason_size);
        return nullptr;
    }
    std::strcpy(target_path, path);
    // Each pass follows a file taken away or replaced while the run waited;
    // a path that never settles is treated as one that cannot be opened.
    for (int attempt = 0; attempt < MAX_OPEN_ATTEMPTS; ++attempt) {
        DWORD error = NO_ERROR;
        if (!open_and_arm(path, created, &error)) {
            give_reason(error, reason, reason_size);
            return nullptr;
        }
        OVERLAPPED far_byte = {};
        far_byte.OffsetHigh = LOCK_OFFSET_HIGH;
        // A device takes no lock; it is used unlocked, as it always was.
        lock_target(&far_byte);
        if (!status_of_handle(target_handle, &target_status)) {
            give_reason(GetLastError(), reason, reason_size);
            platform_rollback();
            release_target();
            return nullptr;
        }
        // A device or a pipe is neither replaced nor rolled back.
        if (target_status.kind != platform_file_kind::regular) {
            platform_disarm_rollback();
            *created = false;
            FILE* stream = stream_on_target();
            if (stream == nullptr) {
                give_reason(GetLastError(), reason, reason_size);
            }
            return stream;
        }
        // The run before may have created the file this run found, and
        // taken it away again while this run waited.
        platform_file_status named;
        bool found = platform_file_status_of(path, &named);
        bool unknown = found && named.identity.volume == UNKNOWN_VOLUME;
        if (unknown || (found && platform_same_file(named.identity, target_status.identity))) {
            // Another run may have written to the file this run created
            // while this run waited: only a file still empty is this run's.
            *created = *created && target_status.size == 0;
            if (*created) {
                platform_arm_rollback(0, true);
            } else {
                platform_disarm_rollback();
            }
            FILE* stream = stream_on_target();
            if (stream == nullptr) {
                // The file this run made goes again.
                give_reason(GetLastError(), reason, reason_size);
                platform_rollback();
            }
            return stream;
        }
        // The file was taken away or replaced while this run waited: begin
        // again with what the path names now.
        platform_disarm_rollback();
        release_target();
    }
    give_reason(ERROR_SHARING_VIOLATION, reason, reason_size);
    return nullptr;
}

void platform_drop_standard_stream(FILE* stream)
{
    int descriptor = _fileno(stream);
    int fd = _open("NUL", _O_WRONLY | _O_BINARY);
    if (fd < 0 || _dup2(fd, descriptor) != 0) {
        _close(descriptor);
    }
    if (fd >= 0) {
        _close(fd);
    }
}

// With the null device in the stream's descriptor, its last flush goes
// nowhere; failing that, with the descriptor closed, it fails.
void platform_close_unwritten(FILE* stream)
{
    platform_drop_standard_stream(stream);
    std::fclose(stream);
}

bool platform_check_target_written()
{
    return target_status.kind != platform_file_kind::regular || FlushFileBuffers(target_handle);
}

bool platform_target_still_named()
{
    if (target_status.kind != platform_file_kind::regular) {
        return true;
    }
    platform_file_status named;
    return platform_file_status_of(target_path, &named) &&
           (named.identity.volume == UNKNOWN_VOLUME || platform_same_file(named.identity, target_status.identity));
}

// A positioned write through the run's own handle.
bool platform_write_target(int64_t position, const void* bytes, size_t size)
{
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        DWORD step = size < (DWORD{1} << 30) ? static_cast<DWORD>(size) : (DWORD{1} << 30);
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(static_cast<uint64_t>(position));
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(position) >> 32);
        DWORD written = 0;
        if (!WriteFile(target_handle, next, step, &written, &at) || written == 0) {
            return false;
        }
        next += written;
        size -= written;
        position += written;
    }
    return true;
}

bool platform_flush_target()
{
    return true;
}

constexpr DWORD COPY_BUFFER = 1024 * 1024;
static char copy_buffer[COPY_BUFFER];

// Reads exactly size bytes, then expects the document's end.
static platform_copy_result copy_opened(HANDLE document, uint64_t size, int64_t position)
{
    for (uint64_t done = 0; done < size;) {
        DWORD wanted = size - done < COPY_BUFFER ? static_cast<DWORD>(size - done) : COPY_BUFFER;
        DWORD got = 0;
        if (!ReadFile(document, copy_buffer, wanted, &got, nullptr) || got == 0) {
            return platform_copy_result::changed;
        }
        if (!platform_write_target(position + static_cast<int64_t>(done), copy_buffer, got)) {
            return platform_copy_result::cannot_write;
        }
        done += got;
    }
    DWORD more = 0;
    if (!ReadFile(document, copy_buffer, 1, &more, nullptr) || more != 0) {
        return platform_copy_result::changed;
    }
    return platform_copy_result::copied;
}

platform_copy_result platform_copy_document(const char* path, const platform_file_status& scanned,
                                            int64_t position)
{
    // Opening never waits here: a pipe's name either connects at once or fails.
    HANDLE document =
        CreateFileA(path, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (document == INVALID_HANDLE_VALUE) {
        return platform_copy_result::cannot_open;
    }
    platform_file_status opened;
    platform_copy_result result = platform_copy_result::changed;
    if (status_of_handle(document, &opened) && opened.kind == platform_file_kind::regular &&
        opened.size == scanned.size &&
        (scanned.identity.volume == UNKNOWN_VOLUME || platform_same_file(opened.identity, scanned.identity))) {
        result = copy_opened(document, scanned.size, position);
        // Rewritten in place to the same size, while it was read or since the
        // scan. A scan that could only read the folder entry saw no change time.
        platform_file_status after;
        bool change_seen = scanned.identity.volume != UNKNOWN_VOLUME;
        if (result == platform_copy_result::copied &&
            (!status_of_handle(document, &after) || after.times.modified != scanned.times.modified ||
             (change_seen && after.times.changed != scanned.times.changed))) {
            result = platform_copy_result::changed;
        }
    }
    CloseHandle(document);
    return result;
}


static bool take_rollback()
{
    return InterlockedCompareExchange(&rollback_state, ROLLBACK_TAKEN, ROLLBACK_ARMED) == ROLLBACK_ARMED;
}

// Cutting to the same length would still set the file's times: a file the
// run never wrote to (all its writes lie past rollback_length) is left as it
// is. After a cut the last write's time is put back; the change time cannot be.
static bool cut_target()
{
    LARGE_INTEGER size;
    if (GetFileSizeEx(target_handle, &size) && size.QuadPart == rollback_length) {
        return true;
    }
    LARGE_INTEGER length;
    length.QuadPart = rollback_length;
    if (!SetFilePointerEx(target_handle, length, nullptr, FILE_BEGIN) || !SetEndOfFile(target_handle)) {
        return false;
    }
    FILETIME last_write;
    last_write.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(target_status.times.modified));
    last_write.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(target_status.times.modified) >> 32);
    (void)SetFileTime(target_handle, nullptr, nullptr, &last_write);
    return true;
}

// Whether the file this run created while it waited for the lock is still
// its own to remove: empty, and not locked by another run.
static bool still_own_empty_file()
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(target_handle, &size) || size.QuadPart != 0) {
        return false;
    }
    OVERLAPPED far_byte = {};
    far_byte.OffsetHigh = LOCK_OFFSET_HIGH;
    return target_locked ||
           LockFileEx(target_handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &far_byte);
}

// A removed file keeps its name until its last handle is closed, and a run
// waiting for the lock holds one: the file is first renamed aside, so that
// the waiting run finds the path free, and removed under that name. A file
// that something else has put in the path is left alone, and the run's own
// file is cut back instead.
static bool cut_or_remove_target()
{
    if (rollback_remove && rollback_only_unlocked_and_empty && !still_own_empty_file()) {
        return true;
    }
    if (rollback_remove) {
        platform_file_status named;
        if (platform_file_status_of(rollback_path, &named) &&
            platform_same_file(named.identity, target_status.identity)) {
            if (MoveFileExA(rollback_path, rollback_aside_path, 0) && DeleteFileA(rollback_aside_path)) {
                return true;
            }
            cut_target();
            return false;
        }
    }
    return cut_target();
}

// Ctrl-C, Ctrl-Break and closing the console end the run in every state,
// as SIGINT does on Linux: the default handler would let some of them end
// the process with status 0, or not at all while it waits for the lock.
static BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    // Not between the target's creation and the arming of its removal. The
    // guard is never given back: the process ends here.
    AcquireSRWLockExclusive(&console_event_guard);
    if (take_rollback()) {
        // Stop the main thread first, so that no write of its lands behind
        // the cut; GetThreadContext returns only once it has really stopped.
        if (SuspendThread(main_thread) != static_cast<DWORD>(-1)) {
            CONTEXT context;
            context.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(main_thread, &context);
        }
        if (!cut_or_remove_target()) {
            DWORD written;
            const char text[] = "cannot restore target file.\r\n";
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof text - 1, &written, nullptr);
        }
    } else {
        // The main thread is putting the target back itself: the process
        // ends once it has, not half way.
        while (rollback_state == ROLLBACK_TAKEN) {
            Sleep(1);
        }
    }
    // Ending here, not through ExitProcess, keeps the runtime from flushing
    // the target's buffered bytes behind the cut.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

static void install_console_handler()
{
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread,
                    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

static void arm_rollback(int64_t length, bool remove_file)
{
    if (target_handle == INVALID_HANDLE_VALUE || target_status.kind != platform_file_kind::regular) {
        return;
    }
    InterlockedExchange(&rollback_state, ROLLBACK_IDLE);
    rollback_length = length;
    rollback_remove = remove_file;
    rollback_only_unlocked_and_empty = false;
    // A link that pointed nowhere made the run create its destination: that
    // file goes again, and the link stays.
    DWORD length_of_final = GetFinalPathNameByHandleA(target_handle, rollback_path, sizeof rollback_path,
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length_of_final == 0 || length_of_final >= sizeof rollback_path) {
        std::strcpy(rollback_path, target_path);
    }
    std::snprintf(rollback_aside_path, sizeof rollback_aside_path, "%s.%lu.removed", rollback_path,
                  static_cast<unsigned long>(GetCurrentProcessId()));
    InterlockedExchange(&rollback_state, ROLLBACK_ARMED);
}

// Arming and disarming hold the guard, so that a console event sees the one
// state or the other, never a rollback half set up.
void platform_arm_rollback(int64_t length, bool remove_file)
{
    AcquireSRWLockExclusive(&console_event_guard);
    arm_rollback(length, remove_file);
    ReleaseSRWLockExclusive(&console_event_guard);
}

void platform_disarm_rollback()
{
    AcquireSRWLockExclusive(&console_event_guard);
    InterlockedExchange(&rollback_state, ROLLBACK_IDLE);
    ReleaseSRWLockExclusive(&console_event_guard);
}

bool platform_rollback()
{
    if (!take_rollback()) {
        return true;
    }
    bool restored = cut_or_remove_target();
    InterlockedExchange(&rollback_state, ROLLBACK_DONE);
    return restored;
}

// A window station that is not visible (a service's, a CI runner's) shows no
// window: a box there would wait for a click that never comes. Only a station
// known to be visible gets one.
static bool window_station_visible()
{
    HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags = {};
    DWORD needed = 0;
    if (station == nullptr || !GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
        return false;
    }
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void platform_message_box(const char* text, const char* caption)
{
    std::fflush(stdout);
    if (window_station_visible()) {
        MessageBoxA(nullptr, text, caption, MB_OK);
        return;
    }
    std::fputs(text_box(text, caption).c_str(), stderr);
    std::fflush(stderr);
}
