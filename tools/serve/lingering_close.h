#pragma once

// Closing a connection whose client may still be sending a body that was
// never read. Closed at once, the unread bytes make the kernel reset the
// connection, and a reset can reach the client before the answer it was
// sent: it would see an error instead of a 413. So the socket's sending
// side is ended, and what still comes in is read and dropped, for at most
// LINGER_BYTES and LINGER_MS, before the socket is closed.

#include <cstdint>

constexpr uint64_t LINGER_BYTES = 4 << 20;
constexpr int LINGER_MS = 5000;
// Sockets lingering at once; past it one is closed at once.
constexpr unsigned MOST_LINGERING = 1024;

// Starts the thread that reads and drops. False when it cannot.
bool linger_start();

// Takes socket over (a descriptor of its own, the connection's other one
// being closed by its owner) and closes it once the client has stopped
// sending, has sent too much, or the time is up.
void linger_then_close(int socket);

// Closes every lingering socket and ends the thread.
void linger_stop();
