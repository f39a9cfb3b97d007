#pragma once

// The few socket calls the tools make themselves (libmicrohttpd makes the
// rest), the same on both systems. Sockets are ints: Windows keeps its
// socket handles below 2^24.

#include <cstddef>
#include <string>

struct sockaddr;

// Longest text address_text writes, its NUL included.
constexpr std::size_t ADDRESS_TEXT_SIZE = 65;

// Writes an address as text ("192.0.2.7", "2001:db8::7") into text
// (ADDRESS_TEXT_SIZE bytes); empty for another family, or none. No
// allocation: it runs for every logged answer.
void address_text(const sockaddr* address, char* text);

// The address and port a listening socket is bound to, as a URL shows them
// ("127.0.0.1:8080", "[::1]:8080"); "?" when the system does not say.
std::string bound_address(int socket);

// What socket_receive found.
constexpr long SOCKET_NOTHING_YET = -1; // nothing waits now
constexpr long SOCKET_FAILED = -2;

// Reads up to size bytes without waiting: how many, 0 at the end of the
// stream, or one of the two above.
long socket_receive(int socket, void* into, std::size_t size);

// Makes reads and writes on socket return at once instead of waiting.
bool socket_make_non_blocking(int socket);

// Ends the sending side only: the peer reads the end, and can still send.
void socket_shutdown_sending(int socket);

// Ends both directions, so that whoever waits on the socket sees it end.
void socket_shutdown(int socket);

void socket_close(int socket);

// Waits up to timeout_ms for any of sockets to have bytes to read or to end.
void socket_wait_readable(const int* sockets, std::size_t count, int timeout_ms);
