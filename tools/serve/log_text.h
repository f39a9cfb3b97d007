#pragma once

// The server's log: one line per answered request, in the combined log
// format that log analysers read.

#include <cstdint>
#include <ctime>
#include <string>

// At most limit bytes of text, shown as every tool shows bytes (\xNN outside
// printable ASCII), with the double quote as \x22 so that a quoted field
// stays one field, and with the space as \x20 too when word is set; "..."
// marks a cut, "-" stands for nothing.
std::string display_escaped(const char* text, size_t limit, bool word = true);

// Room for any log line.
constexpr size_t LOG_LINE_SIZE = 4096;

// What a log line says about one request; null or empty texts show as "-".
struct log_entry {
    const char* client = nullptr;   // the client's address
    time_t time = 0;                // when the answer ended, shown in UTC
    const char* method = nullptr;
    const char* target = nullptr;   // as received
    const char* protocol = nullptr; // HTTP/1.1
    unsigned status = 0;
    uint64_t bytes = 0;             // body bytes the client received; less than the body's size when cut
    const char* referer = nullptr;
    const char* agent = nullptr;
};

// CLIENT - - [DD/Mon/YYYY:HH:MM:SS +0000] "METHOD TARGET PROTOCOL" STATUS
// BYTES "REFERER" "AGENT", with its line end; BYTES is "-" for none.
// Written into out (at least LOG_LINE_SIZE bytes, so the line is whole);
// returns its length.
size_t format_log_line(char* out, const log_entry& entry);
