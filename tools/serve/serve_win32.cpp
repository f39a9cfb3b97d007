#include "serve_platform.h"

// After winsock2.h, which windows.h must not pull in first.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstring>

#include "utf8_wide.h"

const bool SERVE_HAS_EPOLL = false;

const char* const SERVE_PLATFORM_HELP =
    "\n"
    "This Windows build serves HTTP only: --cert and --key are refused, and\n"
    "so are --reuse-port and --user. Ctrl+C and Ctrl+Break drain as SIGINT\n"
    "does; closing the console drains for at most 4 seconds, since Windows\n"
    "ends the process soon after. There is no SIGHUP or SIGUSR1: a FILE that\n"
    "changes is still followed, and so is a running executable renamed aside\n"
    "with a new one copied into its place.\n";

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

// Windows' own text for an address it cannot read ends in ". " (its
// message table's line ends made spaces): the C library's words on Linux
// for the one a user meets, a name where a number must be, and the
// others without the trailing space.
std::string address_problem(int code)
{
    if (code == EAI_NONAME) {
        return "Name or service not known";
    }
    std::string text = gai_strerrorA(code);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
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

bool serve_block_signals()
{
    stop_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return stop_event != nullptr && SetConsoleCtrlHandler(on_console_event, TRUE);
}

serve_signal serve_wait_for_signal(int timeout_ms)
{
    uint64_t give_up = timeout_ms < 0 ? UINT64_MAX : GetTickCount64() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        uint64_t now = GetTickCount64();
        uint64_t deadline = close_deadline_ms;
        // A closed console's deadline ends the drain as a second signal would.
        if (deadline != 0 && now >= deadline) {
            return serve_signal::stop;
        }
        uint64_t until = deadline != 0 && deadline < give_up ? deadline : give_up;
        DWORD wait = until == UINT64_MAX ? INFINITE : static_cast<DWORD>(until > now ? until - now : 0);
        if (WaitForSingleObject(stop_event, wait) == WAIT_OBJECT_0) {
            return serve_signal::stop;
        }
        if (timeout_ms >= 0 && GetTickCount64() >= give_up) {
            return serve_signal::none;
        }
    }
}

std::string serve_executable_path()
{
    std::wstring name(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, &name[0], static_cast<DWORD>(name.size()));
    if (length == 0 || length >= name.size()) {
        return "the running executable";
    }
    name.resize(length);
    return wide_to_utf8(name);
}

int serve_listen(const char* address, unsigned port, int backlog, bool reuse_port, std::string* problem)
{
    if (reuse_port) {
        *problem = "Windows has no SO_REUSEPORT";
        return -1;
    }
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
        *problem = address_problem(failed);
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

bool serve_inherited_listener(int* listener, std::string*)
{
    // No socket activation on Windows.
    *listener = -1;
    return true;
}

bool serve_refuse_new_connections(int)
{
    // Windows cannot drop new attempts while keeping the queue: the queue
    // is simply left to the close.
    return false;
}

unsigned serve_queued_connections(int)
{
    return 0;
}

bool serve_become_user(const char*, std::string* problem)
{
    *problem = "Windows has no switch to another account for a running program";
    return false;
}

bool serve_start_certificate_reader(const char*, const char*, std::string*)
{
    // Without a switch of account there is nothing to keep: the server reads
    // the files itself, and --user is refused where it is taken on.
    return true;
}

bool serve_read_certificate_pair(const char* certificate_path, const char* key_path, std::string* certificate,
                                 std::string* key, const char** unread, std::string* problem)
{
    *unread = certificate_path;
    if (!serve_read_small_file(certificate_path, certificate, problem)) {
        return false;
    }
    *unread = key_path;
    return serve_read_small_file(key_path, key, problem);
}

void serve_raise_descriptor_limit(uint64_t)
{
    // Windows has no such limit on handles; libmicrohttpd's poll mode has none
    // on sockets.
}

void serve_give_back_memory()
{
    // The C runtime's heap gives back what it can by itself.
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

namespace {

HANDLE open_for_reading(const char* path)
{
    std::wstring name;
    if (path == nullptr) {
        name.assign(32768, L'\0');
        DWORD length = GetModuleFileNameW(nullptr, &name[0], static_cast<DWORD>(name.size()));
        name.resize(length < name.size() ? length : 0);
    } else if (!utf8_to_wide(path, &name)) {
        name.clear();
    }
    if (name.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // With backup semantics a folder opens too, so that the library refuses
    // it by name as on Linux.
    return CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::string windows_problem(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "Permission denied";
    default:
        return "Windows error " + std::to_string(code);
    }
}

} // namespace

int serve_open_target(const char* path, file_identity* identity, std::string* problem)
{
    HANDLE file = open_for_reading(path);
    if (file == INVALID_HANDLE_VALUE) {
        *problem = windows_problem(GetLastError());
        return -1;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(file);
        *problem = "no descriptor left";
        return -1;
    }
    if (!identify_descriptor(descriptor, identity)) {
        *problem = windows_problem(GetLastError());
        _close(descriptor);
        return -1;
    }
    return descriptor;
}

bool serve_identify_path(const char* path, file_identity* identity)
{
    return identify_path(path != nullptr ? path : serve_executable_path().c_str(), identity);
}

bool serve_read_at(int descriptor, void* into, size_t size, uint64_t position)
{
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD got = 0;
        if (!ReadFile(handle_of(descriptor), bytes, static_cast<DWORD>(size), &got, &at) || got == 0) {
            return false;
        }
        bytes += got;
        size -= got;
        position += got;
    }
    return true;
}

int serve_duplicate_socket(int socket)
{
    WSAPROTOCOL_INFOW info;
    if (WSADuplicateSocketW(static_cast<SOCKET>(socket), GetCurrentProcessId(), &info) != 0) {
        return -1;
    }
    SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                             WSA_FLAG_NO_HANDLE_INHERIT);
    return copy == INVALID_SOCKET ? -1 : static_cast<int>(copy);
}

void serve_close_file(int descriptor)
{
    _close(descriptor);
}

long serve_write(int descriptor, const void* bytes, size_t size)
{
    DWORD wrote = 0;
    if (!WriteFile(handle_of(descriptor), bytes, static_cast<DWORD>(size), &wrote, nullptr)) {
        return -1;
    }
    return static_cast<long>(wrote);
}

int serve_open_log(const char* path, std::string* problem)
{
    std::wstring name;
    if (!utf8_to_wide(path, &name)) {
        *problem = "not a UTF-8 name";
        return -1;
    }
    // Appending, and shared so that the file can be moved away and read.
    HANDLE file = CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *problem = windows_problem(GetLastError());
        return -1;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(file);
        *problem = "no descriptor left";
    }
    return descriptor;
}
