#include "lingering_close.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "monotonic_clock.h"

namespace {

struct lingering {
    int64_t until_ms;
    uint64_t dropped;
};

int events = -1;
int wake = -1;
std::thread reader;
std::mutex sockets_mutex;
std::unordered_map<int, lingering> sockets;

void forget(int socket)
{
    epoll_ctl(events, EPOLL_CTL_DEL, socket, nullptr);
    sockets.erase(socket);
    close(socket);
}

void read_and_drop()
{
    static char dropped[65536];
    for (;;) {
        epoll_event ready[64];
        int count = epoll_wait(events, ready, 64, 250);
        std::lock_guard<std::mutex> hold(sockets_mutex);
        for (int i = 0; i < count; ++i) {
            int socket = ready[i].data.fd;
            if (socket == wake) {
                return;
            }
            auto found = sockets.find(socket);
            if (found == sockets.end()) {
                continue;
            }
            ssize_t got;
            while ((got = recv(socket, dropped, sizeof dropped, MSG_DONTWAIT)) > 0) {
                found->second.dropped += static_cast<uint64_t>(got);
                if (found->second.dropped > LINGER_BYTES) {
                    break;
                }
            }
            bool waiting = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            if (!waiting || found->second.dropped > LINGER_BYTES) {
                forget(socket);
            }
        }
        int64_t now = now_ms();
        for (auto it = sockets.begin(); it != sockets.end();) {
            int socket = it->first;
            bool over = it->second.until_ms < now;
            ++it;
            if (over) {
                forget(socket);
            }
        }
    }
}

} // namespace

bool linger_start()
{
    events = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wanted = {};
    wanted.events = EPOLLIN;
    wanted.data.fd = wake;
    if (events < 0 || wake < 0 || epoll_ctl(events, EPOLL_CTL_ADD, wake, &wanted) != 0) {
        return false;
    }
    reader = std::thread(read_and_drop);
    return true;
}

void linger_then_close(int socket)
{
    shutdown(socket, SHUT_WR);
    std::lock_guard<std::mutex> hold(sockets_mutex);
    epoll_event wanted = {};
    wanted.events = EPOLLIN | EPOLLRDHUP;
    wanted.data.fd = socket;
    if (sockets.size() >= MOST_LINGERING || epoll_ctl(events, EPOLL_CTL_ADD, socket, &wanted) != 0) {
        close(socket);
        return;
    }
    sockets[socket] = {now_ms() + LINGER_MS, 0};
}

void linger_stop()
{
    uint64_t one = 1;
    // An eventfd refuses a write only when its count is already at its
    // highest, which wakes the reader just as well.
    ssize_t ignored = write(wake, &one, sizeof one);
    (void)ignored;
    reader.join();
    for (auto& entry : sockets) {
        close(entry.first);
    }
    sockets.clear();
    close(events);
    close(wake);
}
