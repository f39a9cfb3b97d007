#pragma once

// The system's socket declarations, for the code that is the same on both
// systems once they are in: the one place that tells the systems apart by
// their headers. On Windows socklen_t is an int, and a socket's int converts
// to its SOCKET handle.

#ifdef _WIN32
// winsock2.h before anything pulls in windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
