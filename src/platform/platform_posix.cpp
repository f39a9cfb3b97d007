#include "platform/platform.h"
#include "platform/sorted_listing.h"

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
#include <sys/stat.h>
#include <unistd.h>

platform_listing* platform_open_listing(const char* path)
{
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return nullptr;
    }
    auto* listing = new platform_listing;
    // A read error ends the listing like its end would: what came so far stays.
    while (const dirent* entry = readdir(dir)) {
        add_listed_name(listing, entry->d_name);
    }
    closedir(dir);
    sort_listed_names(listing);
    return listing;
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

bool platform_seek(FILE* stream, int64_t position)
{
    return fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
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
// target_fd is a descriptor of its own on the target's open file, so that
// closing the stream does not drop the lock, and a rollback reaches the file
// the run wrote, whatever the path names by then.
static int target_fd = -1;
static struct stat target_info;
static char target_path[PATH_MAX];
static bool target_is_link;

static char rollback_path[PATH_MAX]; // what to remove: the link's destination, for a link
static off_t rollback_length;
static volatile sig_atomic_t rollback_remove;
static volatile sig_atomic_t rollback_armed;

// Every signal that ends a process by default and can be caught.
static const int ENDING_SIGNALS[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGPIPE, SIGQUIT, SIGUSR1,
                                     SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

static void fill_with_ending_signals(sigset_t* set)
{
    sigemptyset(set);
    for (int signal_number : ENDING_SIGNALS) {
        sigaddset(set, signal_number);
    }
}

static bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    if (rollback_remove) {
        struct stat named;
        if (lstat(rollback_path, &named) == 0 && same_file(named, target_info)) {
            if (unlink(rollback_path) == 0) {
                return true;
            }
            (void)ftruncate(target_fd, rollback_length);
            return false;
        }
    }
    return ftruncate(target_fd, rollback_length) == 0;
}

static void write_text(const char* text)
{
    size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    (void)write(STDOUT_FILENO, text, length);
}

static void on_ending_signal(int signal_number)
{
    int saved_errno = errno;
    if (!roll_back_now()) {
        write_text("cannot restore target file.\n");
    }
    errno = saved_errno;
    // The handler was reset to the default on entry and the signal is blocked
    // until it returns: the process then ends by the same signal.
    raise(signal_number);
}

static void install_signal_handlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_ending_signal;
    action.sa_flags = SA_RESETHAND;
    // One rollback at a time: the others wait until the first has ended the process.
    fill_with_ending_signals(&action.sa_mask);
    for (int signal_number : ENDING_SIGNALS) {
        struct sigaction previous;
        // A signal that the caller chose to ignore stays ignored.
        if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            sigaction(signal_number, &previous, nullptr);
        }
    }
    // A write past the file-size limit then fails like any other, and the
    // run ends with its message and the rollback.
    signal(SIGXFSZ, SIG_IGN);
}

constexpr int MAX_OPEN_ATTEMPTS = 100;

static void release_target(FILE* stream)
{
    std::fclose(stream);
    close(target_fd);
    target_fd = -1;
}

FILE* platform_open_target(const char* path, bool* created)
{
    if (std::strlen(path) >= sizeof target_path) {
        return nullptr;
    }
    std::strcpy(target_path, path);
    install_signal_handlers();
    // Each pass follows a file taken away or replaced while the run waited;
    // a path that never settles is treated as one that cannot be opened.
    for (int attempt = 0; attempt < MAX_OPEN_ATTEMPTS; ++attempt) {
        struct stat before;
        bool existed = stat(path, &before) == 0;
        FILE* stream = std::fopen(path, "ab");
        if (stream == nullptr) {
            return nullptr;
        }
        target_fd = fcntl(fileno(stream), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (target_fd < 0) {
            std::fclose(stream);
            return nullptr;
        }
        // A file that takes no lock (some devices and network file systems)
        // is used unlocked, as it always was.
        while (flock(target_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (fstat(target_fd, &target_info) != 0) {
            release_target(stream);
            return nullptr;
        }
        // A device or a pipe is neither replaced nor rolled back.
        if (!S_ISREG(target_info.st_mode)) {
            *created = false;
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
            return stream;
        }
        // The run before removed the file it had created, or the file was
        // replaced while this run waited: begin again with what the path names now.
        release_target(stream);
    }
    return nullptr;
}

FILE* platform_reopen_target(const char* path)
{
    FILE* stream = std::fopen(path, "rb+");
    if (stream == nullptr) {
        return nullptr;
    }
    struct stat info;
    if (fstat(fileno(stream), &info) != 0 || !same_file(info, target_info)) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}

void platform_arm_rollback(int64_t length, bool remove_file)
{
    if (target_fd < 0 || !S_ISREG(target_info.st_mode)) {
        return;
    }
    rollback_armed = 0;
    rollback_length = static_cast<off_t>(length);
    rollback_remove = 0;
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
    const int ok_width = 6; // "[ OK ]"
    int width = static_cast<int>(std::max({std::strlen(text), std::strlen(caption), size_t{ok_width}}));
    std::string border = "+" + std::string(static_cast<size_t>(width) + 2, '-') + "+";
    std::fprintf(stderr, "%s\n", border.c_str());
    std::fprintf(stderr, "| %-*s |\n", width, caption);
    std::fprintf(stderr, "| %-*s |\n", width, text);
    std::fprintf(stderr, "| %*s |\n", width, "[ OK ]");
    std::fprintf(stderr, "%s\n", border.c_str());
    std::fflush(stderr);
    if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }
}
