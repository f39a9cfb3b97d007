#pragma once

// libmicrohttpd's timeout counts silence only, so a client trickling a
// header byte at a time would keep its connection for hours. Each connection
// instead has the timeout to get a whole request header in, counted from its
// start or from the end of its previous answer; a reaper thread ends the
// connections past it. A connection answered before its request's body was
// read is handed to the lingering close when it ends.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_set>

struct connection_watch {
    int socket = -1;
    std::atomic<int64_t> header_since_ms{0}; // 0 while a request is being answered
    // Answered before its request's body was read: the body may still be
    // coming, so the socket is closed only once it has been drained.
    bool linger = false;
};

struct connection_deadlines {
    int64_t header_timeout_ms = 0;
    std::mutex watched_mutex;
    std::unordered_set<connection_watch*> watched;
    std::mutex reaper_mutex;
    std::condition_variable reaper_wake;
    bool reaper_ends = false;
    std::thread reaper;
};

// Starts the reaper, which ends connections whose request header takes
// longer than header_timeout_ms.
void deadlines_start(connection_deadlines* deadlines, int64_t header_timeout_ms);

// Ends the reaper.
void deadlines_stop(connection_deadlines* deadlines);

// A new connection on socket, waiting for its first request header.
connection_watch* watch_connection_start(connection_deadlines* deadlines, int socket);

// The connection's end: a connection marked to linger goes on in a copy of
// its socket, which the lingering close drains and closes.
void watch_connection_end(connection_deadlines* deadlines, connection_watch* watch);

// The connection's request is in: no deadline until its answer is done.
// linger: the answer goes out before the request's body was read.
void watch_request_in(connection_watch* watch, bool linger);

// The connection's answer is done: the deadline for the next request starts.
void watch_answer_done(connection_watch* watch);

// Whether every connection has waited idly for a request for at least
// idle_grace_ms.
bool deadlines_all_idle(connection_deadlines* deadlines, unsigned idle_grace_ms);
