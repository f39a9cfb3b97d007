#include "lingering_close.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "monotonic_clock.h"
#include "sockets.h"

// One thread polls the lingering sockets together, reads what came and drops
// it, and looks for their ends at least four times a second.

namespace {

// How long a poll waits, and so how often the deadlines are checked.
constexpr int POLL_MS = 250;

struct lingering {
    int socket;
    int64_t until_ms;
    uint64_t dropped;
};

std::thread reader;
std::mutex sockets_mutex;
std::condition_variable sockets_changed;
std::vector<lingering> sockets;
bool ending = false;

// Reads what waits on one socket; false once it is to be closed.
bool drain(lingering& entry)
{
    static char dropped[65536];
    for (;;) {
        long got = socket_receive(entry.socket, dropped, sizeof dropped);
        if (got > 0) {
            entry.dropped += static_cast<uint64_t>(got);
            if (entry.dropped > LINGER_BYTES) {
                return false;
            }
            continue;
        }
        return got == SOCKET_NOTHING_YET;
    }
}

void read_and_drop()
{
    std::vector<int> watched;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(sockets_mutex);
            sockets_changed.wait(hold, [] { return ending || !sockets.empty(); });
            if (ending) {
                return;
            }
            watched.clear();
            for (const lingering& entry : sockets) {
                watched.push_back(entry.socket);
            }
        }
        socket_wait_readable(watched.data(), watched.size(), POLL_MS);
        std::lock_guard<std::mutex> hold(sockets_mutex);
        int64_t now = now_ms();
        for (auto it = sockets.begin(); it != sockets.end();) {
            if (it->until_ms < now || !drain(*it)) {
                socket_close(it->socket);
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
    socket_shutdown_sending(socket);
    std::lock_guard<std::mutex> hold(sockets_mutex);
    if (sockets.size() >= MOST_LINGERING || !socket_make_non_blocking(socket)) {
        socket_close(socket);
        return;
    }
    sockets.push_back({socket, now_ms() + LINGER_MS, 0});
    sockets_changed.notify_one();
}

void linger_stop()
{
    {
        std::lock_guard<std::mutex> hold(sockets_mutex);
        ending = true;
    }
    sockets_changed.notify_one();
    reader.join();
    for (const lingering& entry : sockets) {
        socket_close(entry.socket);
    }
    sockets.clear();
}
