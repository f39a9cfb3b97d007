/*
 * Implements the same socket calls on Winsock, casting each int back to its SOCKET handle;
 * socket_receive maps WSAEWOULDBLOCK to nothing yet, and socket_wait_readable polls with WSAPoll.
 */
#include "sockets.h"

#include <winsock2.h>

#include <vector>

long socket_receive(int socket, void* into, std::size_t size)
{
    // Flags are 0, so recv returns without waiting only once socket_make_non_blocking has been
    // called on this socket.
    int got = recv(static_cast<SOCKET>(socket), static_cast<char*>(into), static_cast<int>(size), 0);
    if (got >= 0) {
        return got;
    }
    return WSAGetLastError() == WSAEWOULDBLOCK ? SOCKET_NOTHING_YET : SOCKET_FAILED;
}

bool socket_make_non_blocking(int socket)
{
    u_long non_blocking = 1;
    return ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &non_blocking) == 0;
}

void socket_shutdown_sending(int socket)
{
    shutdown(static_cast<SOCKET>(socket), SD_SEND);
}

void socket_shutdown(int socket)
{
    shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

void socket_close(int socket)
{
    closesocket(static_cast<SOCKET>(socket));
}

// Windows' poll for sockets is WSAPoll.
void socket_wait_readable(const int* sockets, std::size_t count, int timeout_ms)
{
    std::vector<WSAPOLLFD> watched(count);
    for (std::size_t i = 0; i < count; ++i) {
        // POLLRDNORM asks for normal data; WSAPoll also reports a hang-up, so a stream that ended
        // wakes the wait too.
        watched[i] = {static_cast<SOCKET>(sockets[i]), POLLRDNORM, 0};
    }
    WSAPoll(watched.data(), static_cast<ULONG>(count), timeout_ms);
}
