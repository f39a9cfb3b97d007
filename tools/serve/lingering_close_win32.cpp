/*
 * Keeps sockets whose sending side has been shut down open for a while, reading and discarding
 * what the client still sends, until it stops, sends more than LINGER_BYTES, or LINGER_MS pass.
 * linger_then_close adds sockets to a shared list under sockets_mutex. The one reader thread from
 * linger_start copies that list, waits on it with WSAPoll, then drains and prunes it under the
 * same lock. linger_stop sets ending, joins the thread and then closes whatever is left.
 */
#include "lingering_close.h"

#include <winsock2.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "monotonic_clock.h"

// Windows has no epoll: the reader polls the lingering sockets together with
// WSAPoll, and looks for an end at least four times a second.

namespace {

struct lingering {
    SOCKET socket;
    int64_t until_ms;
    uint64_t dropped;
};

std::thread reader;
std::mutex sockets_mutex;
std::vector<lingering> sockets;
bool ending = false;

// Reads what waits on one socket; false once it is to be closed.
bool drain(lingering& entry)
{
    static char dropped[65536];
    for (;;) {
        int got = recv(entry.socket, dropped, sizeof dropped, 0);
        if (got > 0) {
            entry.dropped += static_cast<uint64_t>(got);
            if (entry.dropped > LINGER_BYTES) {
                return false;
            }
            continue;
        }
        // recv returning 0 means the client has ended its sending, so the socket is closed. A
        // would-block error means everything that came has been read, so the socket stays. Any
        // other error closes it.
        return got < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
    }
}

void read_and_drop()
{
    std::vector<WSAPOLLFD> watched;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(sockets_mutex);
            if (ending) {
                return;
            }
            watched.clear();
            for (const lingering& entry : sockets) {
                watched.push_back({entry.socket, POLLRDNORM, 0});
            }
        }
        // With no sockets to watch, the thread checks for new ones and for ending every 50 ms
        // instead of polling an empty set.
        if (watched.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // The poll's result is not looked at, since every socket still listed is drained below.
        WSAPoll(watched.data(), static_cast<ULONG>(watched.size()), 250);
        std::lock_guard<std::mutex> hold(sockets_mutex);
        int64_t now = now_ms();
        for (auto it = sockets.begin(); it != sockets.end();) {
            if (it->until_ms < now || !drain(*it)) {
                closesocket(it->socket);
                it = sockets.erase(it);
            } else {
                ++it;
            }
        }
    }
}

} // namespace

bool linger_start()
{
    reader = std::thread(read_and_drop);
    return true;
}

void linger_then_close(int socket)
{
    SOCKET handle = static_cast<SOCKET>(socket);
    shutdown(handle, SD_SEND);
    u_long non_blocking = 1;
    std::lock_guard<std::mutex> hold(sockets_mutex);
    // The socket must be non-blocking so that drain's recv loop stops when nothing waits. When it
    // cannot be made so, or the list is full, the socket is closed at once.
    if (sockets.size() >= MOST_LINGERING || ioctlsocket(handle, FIONBIO, &non_blocking) != 0) {
        closesocket(handle);
        return;
    }
    sockets.push_back({handle, now_ms() + LINGER_MS, 0});
}

void linger_stop()
{
    {
        std::lock_guard<std::mutex> hold(sockets_mutex);
        ending = true;
    }
    // The join comes before the closing below, so the reader can no longer touch the list.
    reader.join();
    for (const lingering& entry : sockets) {
        closesocket(entry.socket);
    }
    sockets.clear();
}
