#include "connection_deadlines.h"

#include <chrono>

#include "lingering_close.h"
#include "monotonic_clock.h"
#include "serve_platform.h"
#include "sockets.h"

namespace {

// Ends connections whose request header is overdue by shutting their socket
// down; libmicrohttpd then sees the end and closes them as usual.
void reap_slow_headers(connection_deadlines* deadlines)
{
    std::unique_lock<std::mutex> sleeping(deadlines->reaper_mutex);
    while (!deadlines->reaper_wake.wait_for(sleeping, std::chrono::milliseconds(250),
                                            [deadlines] { return deadlines->reaper_ends; })) {
        int64_t overdue = now_ms() - deadlines->header_timeout_ms;
        std::lock_guard<std::mutex> hold(deadlines->watched_mutex);
        for (connection_watch* watch : deadlines->watched) {
            int64_t since = watch->header_since_ms;
            if (since != 0 && since < overdue && watch->socket >= 0) {
                socket_shutdown(watch->socket);
                watch->header_since_ms = 0;
            }
        }
    }
}

} // namespace

void deadlines_start(connection_deadlines* deadlines, int64_t header_timeout_ms)
{
    deadlines->header_timeout_ms = header_timeout_ms;
    deadlines->reaper = std::thread(reap_slow_headers, deadlines);
}

void deadlines_stop(connection_deadlines* deadlines)
{
    {
        std::lock_guard<std::mutex> hold(deadlines->reaper_mutex);
        deadlines->reaper_ends = true;
    }
    deadlines->reaper_wake.notify_one();
    deadlines->reaper.join();
}

connection_watch* watch_connection_start(connection_deadlines* deadlines, int socket)
{
    auto* watch = new connection_watch;
    watch->socket = socket;
    watch->header_since_ms = now_ms();
    std::lock_guard<std::mutex> hold(deadlines->watched_mutex);
    deadlines->watched.insert(watch);
    return watch;
}

void watch_connection_end(connection_deadlines* deadlines, connection_watch* watch)
{
    if (watch->linger && watch->socket >= 0) {
        // libmicrohttpd closes its descriptor right after this; the socket
        // lives on in the copy until the body is drained.
        int copy = serve_duplicate_socket(watch->socket);
        if (copy >= 0) {
            linger_then_close(copy);
        }
    }
    // Under the lock, so the reaper never touches a socket libmicrohttpd is
    // about to close.
    std::lock_guard<std::mutex> hold(deadlines->watched_mutex);
    deadlines->watched.erase(watch);
    delete watch;
}

void watch_request_in(connection_watch* watch, bool linger)
{
    watch->header_since_ms = 0;
    if (linger) {
        watch->linger = true;
    }
}

void watch_answer_done(connection_watch* watch)
{
    watch->header_since_ms = now_ms();
}

bool deadlines_all_idle(connection_deadlines* deadlines, unsigned idle_grace_ms)
{
    int64_t settled = now_ms() - static_cast<int64_t>(idle_grace_ms);
    std::lock_guard<std::mutex> hold(deadlines->watched_mutex);
    for (connection_watch* watch : deadlines->watched) {
        int64_t since = watch->header_since_ms;
        if (since == 0 || since > settled) {
            return false;
        }
    }
    return true;
}
