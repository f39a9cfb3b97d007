#include "serve_platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
// After the socket headers: its tcp_info has the byte counters.
#include <linux/tcp.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>


const bool SERVE_HAS_EPOLL = true;
const char* const SERVE_PLATFORM_HELP = "";

static sigset_t awaited_signals;

bool serve_block_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    sigemptyset(&awaited_signals);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        sigaddset(&awaited_signals, number);
    }
    return pthread_sigmask(SIG_BLOCK, &awaited_signals, nullptr) == 0;
}

serve_signal serve_wait_for_signal(int timeout_ms)
{
    for (;;) {
        int number = 0;
        if (timeout_ms < 0) {
            if (sigwait(&awaited_signals, &number) != 0) {
                continue;
            }
        } else {
            timespec wait = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
            number = sigtimedwait(&awaited_signals, nullptr, &wait);
            if (number < 0 && errno == EAGAIN) {
                return serve_signal::none;
            }
            if (number < 0) {
                continue;
            }
        }
        return number == SIGHUP ? serve_signal::reload : number == SIGUSR1 ? serve_signal::reopen_log : serve_signal::stop;
    }
}

std::string serve_executable_path()
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : "the running executable";
}

int serve_listen(const char* address, unsigned port, int backlog, bool reuse_port, std::string* problem)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int failed = getaddrinfo(address, service.c_str(), &hints, &found);
    if (failed != 0) {
        *problem = gai_strerror(failed);
        return -1;
    }
    int listener = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener >= 0) {
        int yes = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if ((reuse_port && setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0) ||
            bind(listener, found->ai_addr, found->ai_addrlen) != 0 || listen(listener, backlog) != 0) {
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
    if (std::strtol(count, nullptr, 10) < 1 ||
        getsockopt(FIRST_PASSED, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || accepting == 0 ||
        getsockopt(FIRST_PASSED, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) {
        *problem = "LISTEN_FDS names no listening stream socket";
        return false;
    }
    int flags = fcntl(FIRST_PASSED, F_GETFL);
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
    errno = 0;
    passwd* account = getpwnam(name);
    if (account == nullptr) {
        *problem = errno != 0 ? std::strerror(errno) : "no such user";
        return false;
    }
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

void serve_raise_descriptor_limit(uint64_t wanted)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) {
        return;
    }
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    // Without it fewer connections fit; libmicrohttpd refuses the rest.
    setrlimit(RLIMIT_NOFILE, &limit);
}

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
    int descriptor = open(path != nullptr ? path : "/proc/self/exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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

int serve_duplicate_file(int descriptor)
{
    return dup(descriptor);
}

int serve_duplicate_socket(int socket)
{
    return dup(socket);
}

void serve_close_file(int descriptor)
{
    close(descriptor);
}

long serve_write(int descriptor, const void* bytes, size_t size)
{
    for (;;) {
        ssize_t wrote = write(descriptor, bytes, size);
        if (wrote >= 0 || errno != EINTR) {
            return static_cast<long>(wrote);
        }
    }
}

int serve_open_log(const char* path, std::string* problem)
{
    int opened = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (opened < 0) {
        *problem = std::strerror(errno);
    }
    return opened;
}
