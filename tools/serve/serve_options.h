#pragma once

// The command line of quillmar-serve.

#include <string>
#include <utility>
#include <vector>

// The most connections --max-connections takes: each holds a descriptor and
// up to its memory budget.
constexpr unsigned long MOST_CONNECTIONS = 1000000;
// The largest --compress-cache, in MiB: 64 GiB.
constexpr unsigned long LARGEST_COMPRESS_CACHE_MIB = 65536;

struct serve_options {
    const char* file = nullptr; // null: none given
    const char* dev_folder = nullptr; // --dev: serve this folder live instead of an archive
    bool live_reload = true;          // --no-live-reload: dev pages go out untouched
    const char* bind = "127.0.0.1";
    unsigned port = 8080;
    unsigned timeout_seconds = 10; // idle or slow connections
    unsigned send_timeout_seconds = 60; // a client that takes nothing of an answer
    unsigned drain_seconds = 10;   // for answers in progress after a stop signal
    long max_age_seconds = -1;     // -1: Cache-Control: no-cache
    unsigned max_connections = 10000; // open at once; beyond it closed at once
    unsigned long compress_cache_mib = 64; // for the answers it compresses itself; 0: none
    const char* cert_file = nullptr;
    const char* key_file = nullptr;
    const char* fallback = nullptr; // the document for a missing route
    bool dot_files = false;         // serve paths with a segment starting with "."
    std::vector<std::pair<std::string, std::string>> headers; // added to every answer
    const char* log_file = nullptr; // null: standard output
    const char* user = nullptr;     // the account to run as once the port is bound
    bool reuse_port = false;        // SO_REUSEPORT
    bool help = false;
};

// A --header value "Name: value" split into its name and value; false with
// a message when the name is not a header name, is one the server keeps to
// itself (reserved_headers.h), the value is empty, or it holds CR, LF, NUL or another
// control byte (which would end the header early and let the rest say
// anything).
bool parse_header_option(const char* text, std::pair<std::string, std::string>* header, std::string* problem);

// Fills options from argv; false with a message (without the usage) for a
// wrong command line, such as --dev together with FILE.
bool parse_serve_options(int argc, const char* const* argv, serve_options* options, std::string* problem);

// Whether an address (as --bind takes it, or a bound socket's, IPv6 in
// brackets) reaches this machine only: 127.0.0.0/8, ::1 or localhost.
bool loopback_address(const char* address);
