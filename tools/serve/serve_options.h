#pragma once

// The command line of quillmar-serve.

#include <string>

struct serve_options {
    const char* file = nullptr; // null: none given
    const char* bind = "127.0.0.1";
    unsigned port = 8080;
    unsigned timeout_seconds = 10; // idle or slow connections
    unsigned drain_seconds = 10;   // for answers in progress after a stop signal
    long max_age_seconds = -1;     // -1: Cache-Control: no-cache
    const char* cert_file = nullptr;
    const char* key_file = nullptr;
    const char* log_file = nullptr; // null: standard output
    const char* user = nullptr;     // the account to run as once the port is bound
    bool reuse_port = false;        // SO_REUSEPORT
    bool help = false;
};

// Fills options from argv; false with a message (without the usage) for a
// wrong command line.
bool parse_serve_options(int argc, const char* const* argv, serve_options* options, std::string* problem);
