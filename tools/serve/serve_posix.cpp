/*
 * Implements the platform calls on Linux. Stop and reload signals are blocked and then awaited
 * with sigwait. Listening sockets are either made here or taken from systemd. Root is given up for
 * an account. Certificates are read by a forked helper that keeps root. Small file and descriptor
 * helpers round this out. The signal set is shared: serve_block_signals fills it and
 * serve_wait_for_signal waits on it, so blocking must come first. serve_start_certificate_reader
 * sets the reader's socket, pid and ended flag. serve_read_certificate_pair uses them to choose
 * between asking the helper over a socket pair, in handover records, and reading the files itself.
 */
#include "serve_platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
// After the socket headers: its tcp_info has the byte counters.
#include <linux/tcp.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "certificate_handover.h"

const bool SERVE_HAS_EPOLL = true;
const char* const SERVE_PLATFORM_HELP = "";

// Filled by serve_block_signals. serve_wait_for_signal waits on this same set, so it relies on
// that call having come first.
static sigset_t awaited_signals;
// The server's end of the socket pair to the process that reads the
// certificate and key as root, and that process; -1 when none was started.
static int certificate_reader = -1;
static pid_t certificate_reader_id = -1;
// Tells a reader that was never started apart from one given up. In the first case
// serve_read_certificate_pair reads the files itself. In the second it fails rather than read them
// without root.
static bool certificate_reader_ended = false;

// How long the server waits for the certificate and key before it gives up
// on the reader (a file on a hung network mount, say).
constexpr int CERTIFICATE_READER_TIMEOUT_S = 10;

bool serve_block_signals()
{
    // Ignoring SIGPIPE makes a write to a closed connection fail with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    sigemptyset(&awaited_signals);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        sigaddset(&awaited_signals, number);
    }
    // The mask of the calling thread. Threads created afterwards inherit it, so only a sigwait in
    // this process takes these signals.
    return pthread_sigmask(SIG_BLOCK, &awaited_signals, nullptr) == 0;
}

serve_signal serve_wait_for_signal(int timeout_ms)
{
    for (;;) {
        int number = 0;
        // A negative timeout waits with no limit. A failed sigwait is simply tried again.
        if (timeout_ms < 0) {
            if (sigwait(&awaited_signals, &number) != 0) {
                continue;
            }
        } else {
            // Splits the milliseconds into seconds and nanoseconds: 2500 becomes {2, 500000000}.
            timespec wait = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
            number = sigtimedwait(&awaited_signals, nullptr, &wait);
            // EAGAIN means the time ran out. Any other failure, such as EINTR, starts the wait
            // again with the full timeout.
            if (number < 0 && errno == EAGAIN) {
                return serve_signal::none;
            }
            if (number < 0) {
                continue;
            }
        }
        // Only four signals are in the set, so whatever is neither SIGHUP nor SIGUSR1 is SIGINT or
        // SIGTERM.
        return number == SIGHUP ? serve_signal::reload : number == SIGUSR1 ? serve_signal::reopen_log : serve_signal::stop;
    }
}

std::string serve_executable_path()
{
    char path[4096];
    // readlink writes no NUL, so the returned length bounds the string. A path longer than the
    // buffer comes back cut short.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : "the running executable";
}

int serve_listen(const char* address, unsigned port, int backlog, bool reuse_port, std::string* problem)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST accepts only a numeric address, never a name to look up. A bad address ends
    // here with getaddrinfo's message.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int failed = getaddrinfo(address, service.c_str(), &hints, &found);
    if (failed != 0) {
        *problem = gai_strerror(failed);
        return -1;
    }
    // Only the first result of getaddrinfo is tried.
    int listener = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener >= 0) {
        int yes = 1;
        // SO_REUSEADDR lets the bind take a port still in TIME_WAIT. If setting it fails, that
        // failure is not checked.
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if ((reuse_port && setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0) ||
            bind(listener, found->ai_addr, found->ai_addrlen) != 0 || listen(listener, backlog) != 0) {
            // errno is saved across close, so the message names the failure of setsockopt, bind or
            // listen.
            int reason = errno;
            close(listener);
            listener = -1;
            errno = reason;
        }
    }
    if (listener < 0) {
        *problem = std::strerror(errno);
    }
    freeaddrinfo(found);
    return listener;
}

bool serve_inherited_listener(int* listener, std::string* problem)
{
    *listener = -1;
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    // Variables naming another process's pid are left alone and yield no listener, with a true
    // result.
    if (pid == nullptr || count == nullptr || std::strtol(pid, nullptr, 10) != static_cast<long>(getpid())) {
        return true;
    }
    // Not for the programs this one might start.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    constexpr int FIRST_PASSED = 3;
    int accepting = 0;
    int type = 0;
    socklen_t length = sizeof accepting;
    socklen_t type_length = sizeof type;
    // SO_ACCEPTCONN is nonzero only for a socket that is listening.
    if (std::strtol(count, nullptr, 10) < 1 ||
        getsockopt(FIRST_PASSED, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting == 0 ||
        getsockopt(FIRST_PASSED, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) {
        *problem = "LISTEN_FDS names no listening stream socket";
        return false;
    }
    int flags = fcntl(FIRST_PASSED, F_GETFL);
    // The results of both fcntl calls are not checked. F_SETFD replaces the descriptor flags, of
    // which FD_CLOEXEC is the only one.
    fcntl(FIRST_PASSED, F_SETFL, flags | O_NONBLOCK);
    fcntl(FIRST_PASSED, F_SETFD, FD_CLOEXEC);
    *listener = FIRST_PASSED;
    return true;
}

bool serve_refuse_new_connections(int listener)
{
    // A socket filter of one instruction, "keep nothing": it runs on every
    // packet for the listener, the handshakes of new connections included.
    sock_filter keep_nothing[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    sock_fprog program = {1, keep_nothing};
    return setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

unsigned serve_queued_connections(int listener)
{
    // For a listening socket the kernel reports its accept queue here.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return 0;
    }
    return info.tcpi_unacked;
}

bool serve_become_user(const char* name, std::string* problem)
{
    // Cleared so that a null account can be told apart: errno still 0 means no such entry, and
    // anything else is a lookup failure.
    errno = 0;
    passwd* account = getpwnam(name);
    if (account == nullptr) {
        *problem = errno != 0 ? std::strerror(errno) : "no such user";
        return false;
    }
    // initgroups and setgid need root, so they must come before setuid gives it up.
    if (initgroups(account->pw_name, account->pw_gid) != 0 || setgid(account->pw_gid) != 0 ||
        setuid(account->pw_uid) != 0) {
        *problem = std::strerror(errno);
        return false;
    }
    // Root cannot be had back.
    if (account->pw_uid != 0 && setuid(0) == 0) {
        *problem = "root could still be regained";
        return false;
    }
    return true;
}

namespace {

// Loops until every byte is sent. EINTR is retried. A failure or zero bytes, including a timeout
// from SO_SNDTIMEO, returns false. MSG_NOSIGNAL avoids SIGPIPE on a closed peer.
bool send_all(int socket, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// False on an error, on a timeout, or on end of stream before size bytes have come.
bool receive_all(int socket, void* into, size_t size)
{
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
        ssize_t n = recv(socket, bytes, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The reader's whole life after the fork: one byte from the server asks for
// both files, an end of the socket ends it.
[[noreturn]] void read_certificates_as_root(int channel, const char* certificate_path, const char* key_path)
{
    // The operator's signals are for the server, which ends this process by
    // ending: a Ctrl-C or a systemd stop reaches the whole group.
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE}) {
        std::signal(number, SIG_IGN);
    }
    sigset_t none;
    sigemptyset(&none);
    // The blocked mask carries over from the server through fork. It is cleared here, and the
    // signals listed above are ignored rather than left pending.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing but the channel stays open: not the listening socket systemd
    // may have passed as descriptor 3, nor the terminal.
    constexpr int CHANNEL = 3;
    // Moves the channel to descriptor 3, which then stays open while every other descriptor is
    // closed. If that move fails, the reader ends at once.
    if (channel != CHANNEL && (dup2(channel, CHANNEL) != CHANNEL || close(channel) != 0)) {
        _exit(1);
    }
    // Standard input, output and error point at /dev/null. Any of them that cannot be pointed
    // there is closed instead.
    int nothing = open("/dev/null", O_RDWR);
    for (int standard = 0; standard < CHANNEL; ++standard) {
        if (nothing < 0 || dup2(nothing, standard) != standard) {
            close(standard);
        }
    }
    rlimit limit{};
    // Closes up to the soft descriptor limit, capped at 65536. A limit of 1024 closes 4 to 1023.
    // An unlimited or larger limit closes up to 65535.
    int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536
                   ? static_cast<int>(limit.rlim_cur)
                   : 65536;
    for (int descriptor = CHANNEL + 1; descriptor < last; ++descriptor) {
        close(descriptor);
    }
    // Of root's powers it needs one at most, to read a key that belongs to
    // another account; without the others it cannot bind, trace, kill or
    // write what it does not own. Root's own 0600 files need none. Nothing
    // gets them back, as it never runs another program.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Only CAP_DAC_READ_SEARCH is kept, in the effective and permitted sets. The inheritable set
    // stays empty.
    __user_cap_data_struct kept[_LINUX_CAPABILITY_U32S_3] = {};
    kept[CAP_DAC_READ_SEARCH / 32].effective = kept[CAP_DAC_READ_SEARCH / 32].permitted =
        1u << (CAP_DAC_READ_SEARCH % 32);
    // capset refuses to keep a capability the process does not hold. The retry then sets all three
    // sets to empty.
    if (syscall(SYS_capset, &header, kept) != 0) {
        // It never had that one: then none.
        kept[CAP_DAC_READ_SEARCH / 32] = {};
        syscall(SYS_capset, &header, kept);
    }
    for (;;) {
        unsigned char request = 0;
        // Each byte read is one request, whatever its value. End of stream or an error ends the
        // process.
        ssize_t n = read(CHANNEL, &request, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            _exit(0);
        }
        std::string answer;
        // Always certificate first, then key, with one record each: content, or the reason it
        // could not be read. So each answer holds exactly two records in that order.
        for (const char* path : {certificate_path, key_path}) {
            std::string content;
            std::string reason;
            std::string record;
            if (serve_read_small_file(path, &content, &reason)) {
                handover_record(handover_kind::content, content, &record);
            } else {
                handover_record(handover_kind::reason, reason, &record);
            }
            answer += record;
        }
        if (!send_all(CHANNEL, answer)) {
            _exit(0);
        }
    }
}

// The reader is of no more use: its answers can no longer be trusted to
// match the questions.
void give_up_certificate_reader()
{
    // Closing its end gives the reader end of stream, so it exits. WNOHANG reaps it only if it has
    // already ended and never waits for it.
    close(certificate_reader);
    certificate_reader = -1;
    certificate_reader_ended = true;
    waitpid(certificate_reader_id, nullptr, WNOHANG);
}

} // namespace

bool serve_start_certificate_reader(const char* certificate_path, const char* key_path, std::string* problem)
{
    // Under a non-root user no reader starts, and serve_read_certificate_pair reads the files
    // itself.
    if (geteuid() != 0) {
        return true;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *problem = std::strerror(errno);
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        *problem = std::strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    // read_certificates_as_root never returns, so the child never reaches the parent's code below.
    if (child == 0) {
        close(ends[0]);
        read_certificates_as_root(ends[1], certificate_path, key_path);
    }
    // With the child's end closed here, the child ending shows up as end of stream to the server's
    // reads.
    close(ends[1]);
    // Send and receive on the channel fail after ten seconds instead of blocking the server on a
    // hung reader.
    timeval patience = {CERTIFICATE_READER_TIMEOUT_S, 0};
    setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    certificate_reader = ends[0];
    certificate_reader_id = child;
    return true;
}

bool serve_read_certificate_pair(const char* certificate_path, const char* key_path, std::string* certificate,
                                 std::string* key, const char** unread, std::string* problem)
{
    *unread = nullptr;
    // No reader was ever started. unread is set before each read, so a failure names the file that
    // was being read.
    if (certificate_reader < 0 && !certificate_reader_ended) {
        *unread = certificate_path;
        if (!serve_read_small_file(certificate_path, certificate, problem)) {
            return false;
        }
        *unread = key_path;
        return serve_read_small_file(key_path, key, problem);
    }
    const unsigned char request = 1;
    // A reader already given up, or a failed send, is reported the same way. Only a reader still
    // open is given up here.
    if (certificate_reader < 0 || !send_all(certificate_reader, std::string(1, static_cast<char>(request)))) {
        if (certificate_reader >= 0) {
            give_up_certificate_reader();
        }
        *problem = "the process that reads them as root has ended";
        return false;
    }
    // Both records are taken whatever they say, so that the next request
    // starts on a record's first byte.
    std::string contents[2];
    std::string reasons[2];
    for (unsigned file = 0; file < 2; ++file) {
        unsigned char header[HANDOVER_HEADER_SIZE];
        handover_kind kind = handover_kind::content;
        uint32_t length = 0;
        std::string bytes;
        // The header gives the kind and length of the record. A zero length asks receive_all for
        // no bytes, which succeeds.
        bool received = receive_all(certificate_reader, header, sizeof header) &&
                        handover_read_header(header, &kind, &length);
        if (received) {
            bytes.assign(length, '\0');
            received = receive_all(certificate_reader, &bytes[0], length);
        }
        if (!received) {
            give_up_certificate_reader();
            *problem = "the process that reads them as root gave no answer";
            return false;
        }
        (kind == handover_kind::content ? contents : reasons)[file] = std::move(bytes);
        // An empty reason would look like success to the loop below, so a text is put in its
        // place.
        if (kind == handover_kind::reason && reasons[file].empty()) {
            reasons[file] = "no reason given";
        }
    }
    // The certificate's reason is reported before the key's.
    for (unsigned file = 0; file < 2; ++file) {
        if (!reasons[file].empty()) {
            *unread = file == 0 ? certificate_path : key_path;
            *problem = reasons[file];
            return false;
        }
    }
    *certificate = std::move(contents[0]);
    *key = std::move(contents[1]);
    return true;
}

void serve_raise_descriptor_limit(uint64_t wanted)
{
    rlimit limit;
    // Nothing to do when the soft limit already reaches wanted, or when it cannot be read.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) {
        return;
    }
    // Soft 1024, hard 4096 and wanted 10000 give 4096. An unlimited hard limit gives wanted.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    // Without it fewer connections fit; libmicrohttpd refuses the rest.
    setrlimit(RLIMIT_NOFILE, &limit);
}

void serve_give_back_memory()
{
    // glibc frees whole pages inside its heaps too, not only at their top.
    malloc_trim(0);
}

// The counter is read only when the returned struct reaches tcpi_bytes_acked. When it does not, 0
// stands for "not said".
uint64_t serve_bytes_acknowledged(int socket)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return 0;
    }
    return info.tcpi_bytes_acked;
}

bool serve_read_small_file(const char* path, std::string* content, std::string* problem)
{
    // The size comes from fstat, and exactly that many bytes are read. End of file before that
    // gives "changed while read", and a file that grew is read only up to the size seen.
    constexpr off_t LARGEST = 1 << 20;
    // Non-blocking, so a FIFO named by mistake cannot hang the start.
    int file = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        *problem = std::strerror(errno);
        return false;
    }
    struct stat status;
    bool usable = fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= LARGEST;
    if (!usable) {
        *problem = "not a regular file of at most 1 MiB";
        close(file);
        return false;
    }
    // On a regular file O_NONBLOCK does not change how reads behave, so this loop reads the whole
    // size.
    content->assign(static_cast<size_t>(status.st_size), '\0');
    size_t got = 0;
    while (got < content->size()) {
        ssize_t n = read(file, &(*content)[got], content->size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *problem = n < 0 ? std::strerror(errno) : "changed while read";
            close(file);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    close(file);
    return true;
}

int serve_open_target(const char* path, file_identity* identity, std::string* problem)
{
    // A null path opens the running executable through /proc/self/exe.
    int descriptor = open(path != nullptr ? path : "/proc/self/exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // The message is taken before close, so it names the failure of open or identify_descriptor.
    if (descriptor < 0 || !identify_descriptor(descriptor, identity)) {
        *problem = std::strerror(errno);
        if (descriptor >= 0) {
            close(descriptor);
        }
        return -1;
    }
    return descriptor;
}

bool serve_identify_path(const char* path, file_identity* identity)
{
    return identify_path(path != nullptr ? path : "/proc/self/exe", identity);
}

bool serve_read_at(int descriptor, void* into, size_t size, uint64_t position)
{
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
        // pread leaves the descriptor's offset alone. A short read is continued at the advanced
        // position. End of file before size bytes gives false.
        ssize_t got = pread(descriptor, bytes, size, static_cast<off_t>(position));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
        position += static_cast<uint64_t>(got);
    }
    return true;
}

int serve_duplicate_socket(int socket)
{
    // Both descriptors refer to the same open socket, so closing one leaves the socket open
    // through the other.
    return dup(socket);
}

void serve_close_file(int descriptor)
{
    close(descriptor);
}

long serve_write(int descriptor, const void* bytes, size_t size)
{
    for (;;) {
        // Only EINTR is retried. A partial count or -1 goes back to the caller unchanged.
        ssize_t wrote = write(descriptor, bytes, size);
        if (wrote >= 0 || errno != EINTR) {
            return static_cast<long>(wrote);
        }
    }
}

int serve_open_log(const char* path, std::string* problem)
{
    // O_APPEND puts each write at the current end, even when another process also appends. The
    // mode 0644 applies only when the file is made, before the umask.
    int opened = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (opened < 0) {
        *problem = std::strerror(errno);
    }
    return opened;
}
