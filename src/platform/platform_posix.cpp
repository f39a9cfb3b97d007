#include "platform/platform.h"
#include "platform/sorted_listing.h"
#include "platform/text_box.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

platform_listing* platform_open_listing(const char* path)
{
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return nullptr;
    }
    auto* listing = new platform_listing;
    // readdir tells a read error from the folder's end only by errno: a
    // listing cut short would leave documents out of an archive that says
    // nothing about them.
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        add_listed_name(listing, entry->d_name);
    }
    closedir(dir);
    if (error != 0) {
        delete listing;
        return nullptr;
    }
    sort_listed_names(listing);
    return listing;
}

int platform_join_path(char* out, size_t size, const char* folder_path, const char* name)
{
    return std::snprintf(out, size, "%s/%s", folder_path, name);
}

static platform_file_times times_of(const struct stat& info)
{
    return {int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec,
            int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec};
}

static void fill_status(const struct stat& info, platform_file_status* status)
{
    if (S_ISDIR(info.st_mode)) {
        status->kind = platform_file_kind::folder;
    } else if (S_ISREG(info.st_mode)) {
        status->kind = platform_file_kind::regular;
    } else {
        status->kind = platform_file_kind::special;
    }
    status->size = info.st_size < 0 ? 0 : static_cast<uint64_t>(info.st_size);
    status->identity.volume = static_cast<uint64_t>(info.st_dev);
    status->identity.index = static_cast<uint64_t>(info.st_ino);
    status->times = times_of(info);
}

bool platform_file_status_of(const char* path, platform_file_status* status)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        return false;
    }
    fill_status(info, status);
    return true;
}

bool platform_stream_status(FILE* stream, platform_file_status* status)
{
    struct stat info;
    if (fstat(fileno(stream), &info) != 0) {
        return false;
    }
    fill_status(info, status);
    return true;
}

bool platform_same_file(const platform_file_identity& a, const platform_file_identity& b)
{
    return a.volume == b.volume && a.index == b.index;
}

bool platform_seek_end(FILE* stream)
{
    return fseeko(stream, 0, SEEK_END) == 0;
}

int64_t platform_tell(FILE* stream)
{
    off_t position = ftello(stream);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

void platform_open_standard_streams()
{
    // open() takes the lowest free descriptor: it fills the gaps among 0, 1
    // and 2 one by one, and the first descriptor above them is not needed.
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0) {
            return;
        }
        if (fd > STDERR_FILENO) {
            close(fd);
            return;
        }
    }
}

// The target's state is read by the signal handler, so it is plain static
// data and the handler uses only async-signal-safe calls on it.
//
// target_fd is the run's own descriptor on the target's open file: it holds
// the lock, the copy writes through it at the run's positions, and a
// rollback reaches the file the run wrote, whatever the path names by then.
static int target_fd = -1;
static struct stat target_info;
static char target_path[PATH_MAX];
static bool target_is_link;

static char rollback_path[PATH_MAX]; // what to remove: the link's destination, for a link
static off_t rollback_length;
static volatile sig_atomic_t rollback_remove;
// Armed while the run waits for the lock on a file it created: another run
// that took the lock first owns the file from then on.
static volatile sig_atomic_t rollback_only_unlocked_and_empty;
static volatile sig_atomic_t rollback_armed;

// Every signal that ends a process by default and can be caught. SIGXFSZ is
// not among them: it is ignored, so that a write past the limit fails.
static const int ENDING_SIGNALS[] = {
    SIGINT,  SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
    SIGXCPU, SIGABRT, SIGBUS,  SIGSEGV, SIGFPE,    SIGILL,  SIGTRAP, SIGSYS,  SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

static void fill_with_ending_signals(sigset_t* set)
{
    sigemptyset(set);
    for (int signal_number : ENDING_SIGNALS) {
        sigaddset(set, signal_number);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        sigaddset(set, signal_number);
    }
}

static bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

constexpr int MAX_OPEN_ATTEMPTS = 100;

// The Windows build locks this one byte, and Wine holds such a lock as a
// POSIX lock on the Linux file: taken here too, it makes a run of either
// build wait for a run of the other. An open file description's lock, unlike
// a process's, is neither shared with nor dropped by the stream's descriptor.
static_assert(sizeof(off_t) == 8, "the byte lies beyond 32-bit file positions");
constexpr off_t WINDOWS_LOCK_BYTE = off_t{0x7fffffff} << 32;

// command is F_OFD_SETLK to try, F_OFD_SETLKW to wait.
static bool lock_windows_byte(int command)
{
    struct flock byte = {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = WINDOWS_LOCK_BYTE;
    byte.l_len = 1;
    return fcntl(target_fd, command, &byte) == 0;
}

// Cutting to the same length would still set the file's times and take away
// its setuid bit and capabilities: a file the run never wrote to (all its
// writes lie past rollback_length) is left as it is. After a cut the
// modification time is put back; the change time cannot be.
static bool cut_back()
{
    struct stat now;
    if (fstat(target_fd, &now) == 0 && now.st_size == rollback_length) {
        return true;
    }
    if (ftruncate(target_fd, rollback_length) != 0) {
        return false;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, target_info.st_mtim};
    (void)futimens(target_fd, times);
    return true;
}

// Removes the file only while rollback_path still names it; a file that
// something else has put in its place is left alone, and the run's own file
// is then cut back instead.
static bool roll_back_now()
{
    if (!rollback_armed) {
        return true;
    }
    rollback_armed = 0;
    if (rollback_remove && rollback_only_unlocked_and_empty) {
        struct stat now;
        if (fstat(target_fd, &now) != 0 || now.st_size != 0 || flock(target_fd, LOCK_EX | LOCK_NB) != 0 ||
            !lock_windows_byte(F_OFD_SETLK)) {
            return true;
        }
    }
    if (rollback_remove) {
        struct stat named;
        if (lstat(rollback_path, &named) == 0 && same_file(named, target_info)) {
            if (unlink(rollback_path) == 0) {
                return true;
            }
            (void)cut_back();
            return false;
        }
    }
    return cut_back();
}

static void write_text(const char* text)
{
    size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    (void)write(STDOUT_FILENO, text, length);
}

// Also the handler of a fault (SIGSEGV, SIGBUS) in the run's own code: it
// touches nothing but the static state above, on a stack of its own.
static void on_ending_signal(int signal_number)
{
    int saved_errno = errno;
    if (!roll_back_now()) {
        write_text("cannot restore target file.\n");
    }
    errno = saved_errno;
    // The handler was reset to the default on entry and the signal is blocked
    // until it returns: the process then ends by the same signal (a fault
    // that the return repeats ends it the same way).
    raise(signal_number);
}

static void install_handler(int signal_number, const struct sigaction& action)
{
    struct sigaction previous;
    // A signal that the caller chose to ignore stays ignored.
    if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
        sigaction(signal_number, &previous, nullptr);
    }
}

// A stack overflow leaves no stack to run the handler on.
static char signal_stack[64 * 1024];

static void install_signal_handlers()
{
    stack_t stack = {};
    stack.ss_sp = signal_stack;
    stack.ss_size = sizeof signal_stack;
    sigaltstack(&stack, nullptr);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_ending_signal;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    // One rollback at a time: the others wait until the first has ended the process.
    fill_with_ending_signals(&action.sa_mask);
    for (int signal_number : ENDING_SIGNALS) {
        install_handler(signal_number, action);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        install_handler(signal_number, action);
    }
    // A write past the file-size limit then fails like any other, and the
    // run ends with its message and the rollback.
    signal(SIGXFSZ, SIG_IGN);
}

static void tell_waiting(bool* told)
{
    // Not into the target itself ("2>> app.bin").
    struct stat target;
    struct stat error_stream;
    if (*told || fstat(target_fd, &target) != 0 ||
        (fstat(STDERR_FILENO, &error_stream) == 0 && same_file(error_stream, target))) {
        return;
    }
    *told = true;
    char line[128];
    int length = std::snprintf(line, sizeof line, "%s\n", TARGET_WAIT_NOTICE);
    if (length > 0) {
        (void)write(STDERR_FILENO, line, static_cast<size_t>(length));
    }
}

// Both locks, each tried first so that a wait is announced. The waits can be
// interrupted: a signal ends the run there like anywhere else. A file that
// takes no lock (some devices and network file systems) is used unlocked,
// as it always was.
static void wait_for_locks()
{
    bool told = false;
    if (flock(target_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        tell_waiting(&told);
        while (flock(target_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    if (!lock_windows_byte(F_OFD_SETLK) && (errno == EAGAIN || errno == EACCES)) {
        tell_waiting(&told);
        while (!lock_windows_byte(F_OFD_SETLKW) && errno == EINTR) {
        }
    }
}

static void release_target()
{
    close(target_fd);
    target_fd = -1;
}

// The stream writes through a descriptor of its own on the same open file:
// closing it after the scan leaves the lock and the position with target_fd.
static FILE* stream_on_target()
{
    int fd = fcntl(target_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

static void give_reason(int error, char* reason, size_t reason_size)
{
    std::snprintf(reason, reason_size, "%s", std::strerror(error));
}

static bool named_as_link(const char* path)
{
    struct stat named;
    return lstat(path, &named) == 0 && S_ISLNK(named.st_mode);
}

// Opens the target and, when this run has just created it, arms the removal
// of the file while it stays empty. Runs with the ending signals blocked, so
// that no signal comes between the two. False with errno set.
static bool open_and_arm(const char* path, bool* existed)
{
    struct stat before;
    *existed = stat(path, &before) == 0;
    // Not O_APPEND: every write lands where the run puts it, the count patch
    // included, and an append-only file fails here, before anything is
    // written, instead of at a rollback that it would refuse. Not blocking:
    // a FIFO with no reader fails at once instead of holding the run forever.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        return false;
    }
    target_fd = fd;
    int error = 0;
    if (fstat(target_fd, &target_info) != 0) {
        error = errno;
    } else if (!*existed && S_ISREG(target_info.st_mode) && target_info.st_size == 0) {
        target_is_link = named_as_link(path);
        platform_arm_rollback(0, true);
        rollback_only_unlocked_and_empty = 1;
    }
    // Above the standard descriptors, even when some of them were closed:
    // the banner and the messages must never go into the target.
    if (error == 0 && fd <= STDERR_FILENO) {
        target_fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        error = target_fd < 0 ? errno : 0;
        if (target_fd < 0) {
            target_fd = fd;
        } else {
            close(fd);
        }
    }
    int flags = error == 0 ? fcntl(target_fd, F_GETFL) : -1;
    if (error == 0 && (flags < 0 || fcntl(target_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        error = errno;
    }
    if (error != 0) {
        roll_back_now();
        release_target();
        errno = error;
        return false;
    }
    return true;
}

FILE* platform_open_target(const char* path, bool* created, char* reason, size_t reason_size)
{
    if (std::strlen(path) >= sizeof target_path) {
        give_reason(ENAMETOOLONG, reason, reason_size);
        return nullptr;
    }
    std::strcpy(target_path, path);
    install_signal_handlers();
    sigset_t ending;
    sigset_t previous;
    fill_with_ending_signals(&ending);
    // Each pass follows a file taken away or replaced while the run waited;
    // a path that never settles is treated as one that cannot be opened.
    for (int attempt = 0; attempt < MAX_OPEN_ATTEMPTS; ++attempt) {
        bool existed = false;
        sigprocmask(SIG_BLOCK, &ending, &previous);
        bool opened = open_and_arm(path, &existed);
        int error = errno;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (!opened) {
            give_reason(error, reason, reason_size);
            return nullptr;
        }
        wait_for_locks();
        if (fstat(target_fd, &target_info) != 0) {
            give_reason(errno, reason, reason_size);
            platform_rollback();
            release_target();
            return nullptr;
        }
        // A device or a pipe is neither replaced nor rolled back.
        if (!S_ISREG(target_info.st_mode)) {
            *created = false;
            FILE* stream = stream_on_target();
            if (stream == nullptr) {
                give_reason(errno, reason, reason_size);
            }
            return stream;
        }
        // lstat alone answers for a path that is no link, as most are.
        struct stat named;
        bool found = lstat(path, &named) == 0;
        target_is_link = found && S_ISLNK(named.st_mode);
        if (target_is_link) {
            found = stat(path, &named) == 0;
        }
        if (found && same_file(named, target_info)) {
            // Another run may have created the file between this run's look
            // and its open, and written to it while this run waited: only a
            // file that is still empty counts as this run's.
            *created = !existed && target_info.st_size == 0;
            if (*created) {
                platform_arm_rollback(0, true);
            } else {
                platform_disarm_rollback();
            }
            FILE* stream = stream_on_target();
            if (stream == nullptr) {
                // Out of descriptors, say: the file this run made goes again.
                give_reason(errno, reason, reason_size);
                platform_rollback();
            }
            return stream;
        }
        // The run before removed the file it had created, or the file was
        // replaced while this run waited: begin again with what the path names now.
        platform_disarm_rollback();
        release_target();
    }
    give_reason(ESTALE, reason, reason_size);
    return nullptr;
}

void platform_drop_standard_stream(FILE* stream)
{
    int descriptor = fileno(stream);
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || (fd != descriptor && dup2(fd, descriptor) < 0)) {
        close(descriptor);
    }
    if (fd >= 0 && fd != descriptor) {
        close(fd);
    }
}

void platform_close_unwritten(FILE* stream)
{
    // With its descriptor closed first, the stream's last flush has nowhere to go.
    close(fileno(stream));
    std::fclose(stream);
}

bool platform_check_target_written()
{
    // Closing the run's own descriptor would give up the lock, and a waiting
    // run could begin to append before this one has rolled back: a
    // duplicate is closed instead, which network and user-space file systems
    // answer like any other close.
    int fd = fcntl(target_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fd < 0) {
        return false;
    }
    return close(fd) == 0 || errno == EINTR;
}

bool platform_target_still_named()
{
    struct stat named;
    return !S_ISREG(target_info.st_mode) || (stat(target_path, &named) == 0 && same_file(named, target_info));
}

// Bytes of small documents (and the trailer) wait here and go out in one
// write; the plain copy of a large document reads through it too. It stays
// in the processor's cache.
constexpr size_t HELD_BYTES = 256 * 1024;
static unsigned char held[HELD_BYTES];
static size_t held_length;
static int64_t held_position; // where held[0] belongs in the target

// False with errno set; EFAULT means the source is no longer there (a mapped
// document cut short).
static bool write_all_at(const unsigned char* bytes, size_t size, int64_t position)
{
    while (size > 0) {
        ssize_t written = pwrite(target_fd, bytes, size, static_cast<off_t>(position));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
        position += written;
    }
    return true;
}

bool platform_flush_target()
{
    size_t length = held_length;
    held_length = 0;
    return write_all_at(held, length, held_position);
}

// Makes room for size bytes at position in the held bytes; false when
// writing out what was held fails.
static bool hold_at(int64_t position, size_t size)
{
    if (held_length > 0 && (position != held_position + static_cast<int64_t>(held_length) ||
                            size > HELD_BYTES - held_length)) {
        if (!platform_flush_target()) {
            return false;
        }
    }
    if (held_length == 0) {
        held_position = position;
    }
    return true;
}

bool platform_write_target(int64_t position, const void* bytes, size_t size)
{
    if (size > HELD_BYTES) {
        return platform_flush_target() && write_all_at(static_cast<const unsigned char*>(bytes), size, position);
    }
    if (!hold_at(position, size)) {
        return false;
    }
    std::memcpy(held + held_length, bytes, size);
    held_length += size;
    return true;
}

// A small document is read with room for one byte more, straight into the
// held bytes: a read that stops at the recorded size has met the file's end
// (a regular file reads short only there), and a byte more means it grew.
// Files that report size 0 and still have bytes, as under /proc, end here.
static platform_copy_result copy_small(int fd, size_t size, int64_t position)
{
    if (!hold_at(position, size + 1)) {
        return platform_copy_result::cannot_write;
    }
    unsigned char* buffer = held + held_length;
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + got, size + 1 - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return platform_copy_result::changed;
        }
        got += static_cast<size_t>(n);
        if (got > size || (n == 0 && got < size)) {
            return platform_copy_result::changed;
        }
        if (got == size) {
            held_length += size;
            return platform_copy_result::copied;
        }
    }
}

// For a file the kernel will not map (some special file systems), from the
// document's byte start on.
static platform_copy_result copy_through_buffer(int fd, uint64_t start, uint64_t size, int64_t position)
{
    for (uint64_t done = start; done < size;) {
        size_t step = size - done < HELD_BYTES ? static_cast<size_t>(size - done) : HELD_BYTES;
        size_t got = 0;
        while (got < step) {
            ssize_t n = pread(fd, held + got, step - got, static_cast<off_t>(done + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return platform_copy_result::changed;
            }
            got += static_cast<size_t>(n);
        }
        if (!write_all_at(held, step, position + static_cast<int64_t>(done))) {
            return platform_copy_result::cannot_write;
        }
        done += step;
    }
    return platform_copy_result::copied;
}

// The fastest copy that keeps every check: the document mapped a window at a
// time (its pages read in at the map), and written from the map at the
// target's unaligned position, where the kernel's own file-to-file copy is
// slower. The linker never reads the map itself: a document cut short under
// it shows up as a short write or EFAULT, never as SIGBUS.
constexpr uint64_t MAP_WINDOW = 32 * 1024 * 1024;
constexpr size_t WRITE_STEP = 1024 * 1024;

static platform_copy_result copy_mapped(int fd, uint64_t size, int64_t position)
{
    for (uint64_t window = 0; window < size; window += MAP_WINDOW) {
        size_t length = static_cast<size_t>(size - window < MAP_WINDOW ? size - window : MAP_WINDOW);
        void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(window));
        if (map == MAP_FAILED) {
            return copy_through_buffer(fd, window, size, position);
        }
        const unsigned char* bytes = static_cast<const unsigned char*>(map);
        platform_copy_result result = platform_copy_result::copied;
        for (size_t done = 0; done < length && result == platform_copy_result::copied; done += WRITE_STEP) {
            size_t step = length - done < WRITE_STEP ? length - done : WRITE_STEP;
            if (!write_all_at(bytes + done, step, position + static_cast<int64_t>(window + done))) {
                result = errno == EFAULT ? platform_copy_result::changed : platform_copy_result::cannot_write;
            }
        }
        munmap(map, length);
        if (result != platform_copy_result::copied) {
            return result;
        }
    }
    return platform_copy_result::copied;
}

platform_copy_result platform_copy_document(const char* path, const platform_file_status& scanned,
                                            int64_t position)
{
    // Without blocking: a document replaced by a FIFO must not hold the run,
    // and the target's lock with it, forever.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return platform_copy_result::cannot_open;
    }
    struct stat info;
    platform_copy_result result = platform_copy_result::changed;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<uint64_t>(info.st_dev) == scanned.identity.volume &&
        static_cast<uint64_t>(info.st_ino) == scanned.identity.index && info.st_size >= 0 &&
        static_cast<uint64_t>(info.st_size) == scanned.size) {
        if (scanned.size < HELD_BYTES) {
            result = copy_small(fd, static_cast<size_t>(scanned.size), position);
        } else if (platform_flush_target()) {
            result = copy_mapped(fd, scanned.size, position);
        } else {
            result = platform_copy_result::cannot_write;
        }
        // Rewritten in place to the same size, while it was read or since
        // the scan: its bytes may be half old, half new.
        if (result == platform_copy_result::copied && fstat(fd, &info) == 0) {
            platform_file_times after = times_of(info);
            if (after.modified != scanned.times.modified || after.changed != scanned.times.changed) {
                result = platform_copy_result::changed;
            }
        } else if (result == platform_copy_result::copied) {
            result = platform_copy_result::changed;
        }
    }
    close(fd);
    return result;
}

void platform_arm_rollback(int64_t length, bool remove_file)
{
    if (target_fd < 0 || !S_ISREG(target_info.st_mode)) {
        return;
    }
    // A signal sees either the rollback before or the one after, never a mix.
    sigset_t ending;
    sigset_t previous;
    fill_with_ending_signals(&ending);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    rollback_length = static_cast<off_t>(length);
    rollback_remove = 0;
    rollback_only_unlocked_and_empty = 0;
    if (remove_file) {
        // A link that pointed nowhere made the run create its destination:
        // that file goes again, and the link stays.
        if (target_is_link) {
            rollback_remove = realpath(target_path, rollback_path) != nullptr ? 1 : 0;
        } else {
            std::strcpy(rollback_path, target_path);
            rollback_remove = 1;
        }
    }
    rollback_armed = 1;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void platform_disarm_rollback()
{
    rollback_armed = 0;
}

bool platform_rollback()
{
    // A signal in the middle would end the process with the target half restored.
    sigset_t ending;
    sigset_t previous;
    fill_with_ending_signals(&ending);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    bool restored = roll_back_now();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return restored;
}

// There is no window system to count on, so the box is drawn on the
// terminal's error stream. It waits for Enter only when someone can see it
// and answer it; a script gets it at once and never hangs.
void platform_message_box(const char* text, const char* caption)
{
    std::fflush(stdout);
    std::fputs(text_box(text, caption).c_str(), stderr);
    std::fflush(stderr);
    if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
}
