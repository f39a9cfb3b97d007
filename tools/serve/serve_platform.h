#pragma once

// What the server needs from the operating system beyond libmicrohttpd: a
// listening socket it made itself (so a failure can say why), enough
// descriptors for many connections, the stop signals, and how much of an
// answer a client has received.

#include <cstddef>
#include <cstdint>
#include <string>

#include "file_identity.h"

// Whether libmicrohttpd can wait with epoll; otherwise it polls.
extern const bool SERVE_HAS_EPOLL;

// What --help adds about this system (nothing on Linux).
extern const char* const SERVE_PLATFORM_HELP;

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

// Makes the system drop new connection attempts aimed at the listening
// socket (the clients try again, and reach another server sharing the port
// or find it closed), while those already queued can still be accepted.
bool serve_refuse_new_connections(int listener);

// How many connections wait in the listening socket's queue.
unsigned serve_queued_connections(int listener);

// Gives up root for the account name: its groups, then its group and user
// IDs, for good. False with a reason.
bool serve_become_user(const char* name, std::string* problem);

// Under --user the certificate and key may stay readable by root alone:
// forks a process that keeps root for one job, reading these two files again
// each time the server asks. It holds nothing else (no socket but its end of
// a socket pair to the server, no site, no log), ignores the operator's
// signals, and ends when the server does. Call it before any thread exists
// and before anything is opened; it does nothing when this process is not
// root. False with a reason.
bool serve_start_certificate_reader(const char* certificate_path, const char* key_path, std::string* problem);

// The certificate and key as they are now: through that process when it
// runs, else read here. False with the reason in problem, and in unread the
// path of the file that could not be read (null when neither was reached).
bool serve_read_certificate_pair(const char* certificate_path, const char* key_path, std::string* certificate,
                                 std::string* key, const char** unread, std::string* problem);

// Raises the soft limit on open descriptors to the hard limit, up to wanted.
void serve_raise_descriptor_limit(uint64_t wanted);

// Hands the memory the allocator holds free back to the system, after a
// burst of connections has closed.
void serve_give_back_memory();

// Bytes of the connection's outgoing stream the peer has acknowledged, or 0
// when the system does not say.
uint64_t serve_bytes_acknowledged(int socket);

// The whole content of a small file (a certificate, a key), or false.
bool serve_read_small_file(const char* path, std::string* content, std::string* problem);

// The target (the running executable when path is null) open for reading,
// as a descriptor libmicrohttpd can send from, with its identity; -1 with the
// reason (without the name) in problem.
int serve_open_target(const char* path, file_identity* identity, std::string* problem);

// The identity of what path (the running executable when null) names now.
bool serve_identify_path(const char* path, file_identity* identity);

// size bytes at position, or false.
bool serve_read_at(int descriptor, void* into, size_t size, uint64_t position);

// A second descriptor of the same open socket, or -1; and the end of a
// file's descriptor.
int serve_duplicate_socket(int socket);
void serve_close_file(int descriptor);

// Writes size bytes to descriptor; the number written, or -1.
long serve_write(int descriptor, const void* bytes, size_t size);

// Opens path for appending (made if missing); -1 with the reason in problem.
int serve_open_log(const char* path, std::string* problem);
