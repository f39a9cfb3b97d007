#pragma once

// What the server needs from the operating system beyond the engine: a
// listening socket it made itself (so a failure can say why), enough
// descriptors for many connections, the stop signals, and how much of an
// answer a client has received.

#include <cstdint>
#include <string>

// What an operator can ask of the server by a signal.
enum class serve_signal {
    none,       // the wait ran out
    stop,       // SIGINT or SIGTERM
    reload,     // SIGHUP
    reopen_log, // SIGUSR1
};

// Blocks the signals above in the calling thread and in every thread it
// starts afterwards, so that only serve_wait_for_signal receives them, and
// makes writes to a closed connection fail instead of ending the process.
// Call it before any thread exists.
bool serve_block_signals();

// Waits up to timeout_ms (forever when negative) for one of the signals.
serve_signal serve_wait_for_signal(int timeout_ms);

// Runs work(context) and tells whether it ran to its end: a SIGBUS in this
// thread meanwhile (a mapped file cut short under a read) abandons it
// instead of ending the process. Whatever work held at that moment leaks.
bool serve_survive_bus_errors(void (*work)(void*), void* context);

// The path of the running executable, for messages.
std::string serve_executable_path();

// A socket listening on address:port with a queue of backlog connections, or
// -1 with the reason in problem. A port another program listens on is
// refused, unless both ask for reuse_port (SO_REUSEPORT): then the system
// shares new connections among them, so that a new server can start before
// the old one stops. One left in TIME_WAIT by a stopped server is taken.
int serve_listen(const char* address, unsigned port, int backlog, bool reuse_port, std::string* problem);

// The listening socket handed over by systemd's socket activation
// (LISTEN_PID, LISTEN_FDS: the first of them, descriptor 3), made
// non-blocking; -1 when there is none. False with a reason when the
// variables name this process but the descriptor is no listening stream
// socket.
bool serve_inherited_listener(int* listener, std::string* problem);

// The address and port a listening socket is bound to, as a URL shows them
// ("127.0.0.1:8080", "[::1]:8080").
std::string serve_bound_address(int socket);

// Makes the system drop new connection attempts aimed at the listening
// socket (the clients try again, and reach another server sharing the port
// or find it closed), while those already queued can still be accepted.
bool serve_refuse_new_connections(int listener);

// How many connections wait in the listening socket's queue.
unsigned serve_queued_connections(int listener);

// Gives up root for the account name: its groups, then its group and user
// IDs, for good. False with a reason.
bool serve_become_user(const char* name, std::string* problem);

// Raises the soft limit on open descriptors to the hard limit, up to wanted.
void serve_raise_descriptor_limit(uint64_t wanted);

// Bytes of the connection's outgoing stream the peer has acknowledged, or 0
// when the system does not say.
uint64_t serve_bytes_acknowledged(int socket);

// The SHA-256 digest of size bytes of the file at position, read with
// pread from the descriptor (never from a map the file can shrink under).
// False when the file no longer holds them all.
bool serve_digest_file_range(int descriptor, uint64_t position, uint64_t size, unsigned char digest[32]);

// The whole content of a small file (a certificate, a key), or false.
bool serve_read_small_file(const char* path, std::string* content, std::string* problem);
