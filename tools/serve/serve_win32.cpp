#include "serve_platform.h"

// After winsock2.h, which windows.h must not pull in first.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstring>

const bool SERVE_HAS_EPOLL = false;

const char* const SERVE_PLATFORM_HELP =
    "\n"
    "This Windows build serves HTTP only: --cert and --key are refused.\n"
    "Ctrl+C and Ctrl+Break drain as SIGINT does; closing the console drains\n"
    "for at most 4 seconds, since Windows ends the process soon after.\n";

namespace {

HANDLE stop_event;
// Set when the console closes: Windows ends the process about 5 s later, so
// the drain ends by this time (GetTickCount64 milliseconds) whatever --drain says.
std::atomic<uint64_t> close_deadline_ms{0};
constexpr uint64_t CLOSE_DRAIN_MS = 4000;

BOOL WINAPI on_console_event(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        SetEvent(stop_event);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        close_deadline_ms = GetTickCount64() + CLOSE_DRAIN_MS;
        SetEvent(stop_event);
        // Returning would end the process at once; the main thread ends it
        // when the drain is over.
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

// The words the C library uses on Linux for the failures a user meets.
std::string socket_problem(int code)
{
    switch (code) {
    case WSAEADDRINUSE:
        return "Address already in use";
    case WSAEADDRNOTAVAIL:
        return "Cannot assign requested address";
    case WSAEACCES:
        return "Permission denied";
    case WSAEAFNOSUPPORT:
        return "Address family not supported by protocol";
    default:
        return "Windows socket error " + std::to_string(code);
    }
}

uint64_t unix_seconds_and_nanoseconds(const FILETIME& time, int64_t* nanoseconds)
{
    // 100 ns ticks since 1601-01-01.
    uint64_t ticks = static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    constexpr uint64_t TICKS_TO_1970 = 116444736000000000ULL;
    ticks = ticks > TICKS_TO_1970 ? ticks - TICKS_TO_1970 : 0;
    *nanoseconds = static_cast<int64_t>(ticks % 10000000) * 100;
    return ticks / 10000000;
}

HANDLE handle_of(int descriptor)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

// What the server prints is bytes, as on Linux: no LF becomes CR LF. Set
// before main, so the usage and help texts go out the same way.
const bool standard_streams_binary = [] {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
}();

} // namespace

bool serve_block_stop_signals()
{
    stop_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return stop_event != nullptr && SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool serve_wait_for_stop_signal(int timeout_ms)
{
    uint64_t give_up = timeout_ms < 0 ? UINT64_MAX : GetTickCount64() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        uint64_t now = GetTickCount64();
        uint64_t deadline = close_deadline_ms;
        // A closed console's deadline ends the drain as a second signal would.
        if (deadline != 0 && now >= deadline) {
            return true;
        }
        uint64_t until = deadline != 0 && deadline < give_up ? deadline : give_up;
        DWORD wait = until == UINT64_MAX ? INFINITE : static_cast<DWORD>(until > now ? until - now : 0);
        if (WaitForSingleObject(stop_event, wait) == WAIT_OBJECT_0) {
            return true;
        }
        if (timeout_ms >= 0 && GetTickCount64() >= give_up) {
            return false;
        }
    }
}

int serve_listen(const char* address, unsigned port, int backlog, std::string* problem)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        *problem = "cannot start Windows sockets";
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int failed = getaddrinfo(address, service.c_str(), &hints, &found);
    if (failed != 0) {
        *problem = gai_strerrorA(failed);
        return -1;
    }
    SOCKET listener = WSASocketW(found->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    int code = 0;
    if (listener == INVALID_SOCKET) {
        code = WSAGetLastError();
    } else {
        // Windows lets SO_REUSEADDR take a port another program listens on;
        // exclusive use refuses it, as Linux does.
        BOOL yes = TRUE;
        setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
        u_long non_blocking = 1;
        if (bind(listener, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 ||
            listen(listener, backlog) != 0 || ioctlsocket(listener, FIONBIO, &non_blocking) != 0) {
            code = WSAGetLastError();
            closesocket(listener);
            listener = INVALID_SOCKET;
        }
    }
    freeaddrinfo(found);
    if (listener == INVALID_SOCKET) {
        *problem = socket_problem(code);
        return -1;
    }
    // Socket handles fit in an int: Windows keeps them below 2^24.
    return static_cast<int>(listener);
}

unsigned serve_bound_port(int socket)
{
    sockaddr_storage address{};
    int length = sizeof address;
    if (getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void serve_raise_descriptor_limit(uint64_t)
{
    // Windows has no such limit on handles; the engine's poll mode has none
    // on sockets.
}

uint64_t serve_bytes_acknowledged(int)
{
    // Windows does not say how much a peer acknowledged.
    return 0;
}

bool serve_read_small_file(const char* path, std::string* content, std::string* problem)
{
    (void)path;
    (void)content;
    // It reads certificates and keys only, which this build refuses.
    *problem = "this build serves HTTP only";
    return false;
}

void serve_write_line(int descriptor, const char* line, size_t size)
{
    HANDLE handle = handle_of(descriptor);
    while (size > 0) {
        DWORD wrote = 0;
        if (!WriteFile(handle, line, static_cast<DWORD>(size), &wrote, nullptr) || wrote == 0) {
            return;
        }
        line += wrote;
        size -= wrote;
    }
}

int serve_open_target(const char* path, target_identity* identity, std::string* problem)
{
    std::wstring name;
    if (path == nullptr) {
        name.assign(32768, L'\0');
        DWORD length = GetModuleFileNameW(nullptr, &name[0], static_cast<DWORD>(name.size()));
        name.resize(length < name.size() ? length : 0);
    } else {
        int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
        if (length > 0) {
            name.assign(static_cast<size_t>(length), L'\0');
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &name[0], length);
            name.resize(static_cast<size_t>(length) - 1);
        }
    }
    const std::string shown = path != nullptr ? path : "the running executable";
    HANDLE file = name.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW(name.c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) {
        *problem = shown + ": cannot read: Windows error " + std::to_string(GetLastError());
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        return -1;
    }
    // _stat has no inode: the volume and the file's index stand in for it.
    int64_t nanoseconds = 0;
    int64_t seconds = static_cast<int64_t>(unix_seconds_and_nanoseconds(info.ftLastWriteTime, &nanoseconds));
    *identity = {info.dwVolumeSerialNumber, static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
                 static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow, seconds, nanoseconds};
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(file);
        *problem = shown + ": cannot read: no descriptor left";
    }
    return descriptor;
}

bool serve_read_at(int descriptor, void* buffer, size_t size, uint64_t position)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    return ReadFile(handle_of(descriptor), buffer, static_cast<DWORD>(size), &got, &at) && got == size;
}

uint64_t serve_file_size(int descriptor)
{
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_of(descriptor), &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
}

int serve_duplicate_file(int descriptor)
{
    return _dup(descriptor);
}

void serve_close_file(int descriptor)
{
    _close(descriptor);
}

void serve_shutdown_socket(int socket)
{
    shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

void serve_close_socket(int socket)
{
    closesocket(static_cast<SOCKET>(socket));
}
