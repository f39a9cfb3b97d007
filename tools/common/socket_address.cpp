/*
 * Turns socket addresses into text for logs and URLs: address_text writes the bare IPv4 or IPv6
 * address into a caller's buffer, and bound_address asks the system for a socket's own address,
 * formats it through address_text and appends the port, bracketing IPv6 so the port's colon stays
 * apart.
 */
#include "sockets.h"

#include "socket_headers.h"

static_assert(ADDRESS_TEXT_SIZE >= INET6_ADDRSTRLEN, "room for any IPv6 address");

void address_text(const sockaddr* address, char* text)
{
    text[0] = '\0';
    if (address != nullptr && address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, ADDRESS_TEXT_SIZE);
    } else if (address != nullptr && address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, ADDRESS_TEXT_SIZE);
    }
}

std::string bound_address(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return "?";
    }
    char text[ADDRESS_TEXT_SIZE];
    address_text(reinterpret_cast<const sockaddr*>(&address), text);
    if (address.ss_family == AF_INET6) {
        // ntohs turns the port from network byte order: 8080 arrives as bytes 0x1F 0x90 and comes
        // out as 8080.
        unsigned port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
        return std::string("[") + text + "]:" + std::to_string(port);
    }
    unsigned port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return std::string(text) + ":" + std::to_string(port);
}
