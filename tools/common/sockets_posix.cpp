/*
 * Implements the socket calls on POSIX as thin wrappers over the system calls: socket_receive maps
 * errno onto the two sentinel values, and socket_wait_readable builds one pollfd per socket for a
 * single poll.
 */
#include "sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

long socket_receive(int socket, void* into, std::size_t size)
{
    // MSG_DONTWAIT keeps this read from blocking even when the socket itself is blocking.
    ssize_t got = recv(socket, into, size, MSG_DONTWAIT);
    if (got >= 0) {
        return static_cast<long>(got);
    }
    // An interrupted or empty read counts as nothing yet, so the caller can try again later.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? SOCKET_NOTHING_YET : SOCKET_FAILED;
}

bool socket_make_non_blocking(int socket)
{
    int flags = fcntl(socket, F_GETFL);
    return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

void socket_shutdown_sending(int socket)
{
    shutdown(socket, SHUT_WR);
}

void socket_shutdown(int socket)
{
    shutdown(socket, SHUT_RDWR);
}

void socket_close(int socket)
{
    close(socket);
}

void socket_wait_readable(const int* sockets, std::size_t count, int timeout_ms)
{
    std::vector<pollfd> watched(count);
    for (std::size_t i = 0; i < count; ++i) {
        watched[i] = {sockets[i], POLLIN, 0};
    }
    poll(watched.data(), static_cast<nfds_t>(count), timeout_ms);
}
