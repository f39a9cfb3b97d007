#pragma once

// What the server needs from the operating system beyond the engine: a
// listening socket it made itself (so a failure can say why), enough
// descriptors for many connections, the stop signals, and how much of an
// answer a client has received.

#include <cstddef>
#include <cstdint>
#include <string>

#include "validators.h"

// Whether the engine can wait with epoll; otherwise it polls.
extern const bool SERVE_HAS_EPOLL;

// What --help adds about this system (nothing on Linux).
extern const char* const SERVE_PLATFORM_HELP;

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards, so that only serve_wait_for_stop_signal receives them,
// and makes writes to a closed connection fail instead of ending the
// process. Call it before any thread exists.
bool serve_block_stop_signals();

// Waits up to timeout_ms (forever when negative) for SIGINT or SIGTERM;
// true when one came.
bool serve_wait_for_stop_signal(int timeout_ms);

// A socket listening on address:port with a queue of backlog connections, or
// -1 with the reason in problem. A port another program listens on is
// refused; one left in TIME_WAIT by a stopped server is taken.
int serve_listen(const char* address, unsigned port, int backlog, std::string* problem);

// The port a listening socket is bound to.
unsigned serve_bound_port(int socket);

// Raises the soft limit on open descriptors to the hard limit, up to wanted.
void serve_raise_descriptor_limit(uint64_t wanted);

// Bytes of the connection's outgoing stream the peer has acknowledged, or 0
// when the system does not say.
uint64_t serve_bytes_acknowledged(int socket);

// Writes a line in one system call where it can, so lines from many threads
// do not interleave and need no lock. The log is a courtesy: a reader of it
// that went away must not take the server down, so a failed write is let go.
void serve_write_line(int descriptor, const char* line, size_t size);

// The whole content of a small file (a certificate, a key), or false.
bool serve_read_small_file(const char* path, std::string* content, std::string* problem);

// The target (the running executable when path is null), open for reading
// as a descriptor the engine can send from, with its identity for the
// validators. -1 with the whole message in problem.
int serve_open_target(const char* path, target_identity* identity, std::string* problem);

// size bytes at position, or false.
bool serve_read_at(int descriptor, void* buffer, size_t size, uint64_t position);

// The open file's size now, or 0 when it cannot be told.
uint64_t serve_file_size(int descriptor);

// A second descriptor of the same open file, or -1; and the end of either.
int serve_duplicate_file(int descriptor);
void serve_close_file(int descriptor);

// Ends both directions of a connection, so that the engine sees it end.
void serve_shutdown_socket(int socket);
void serve_close_socket(int socket);
