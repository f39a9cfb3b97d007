#pragma once

// The server's log: one line per answered request.

#include <cstdint>
#include <string>

// At most limit bytes of text, shown as every tool shows bytes (\xNN outside
// printable ASCII) and with the space as \x20 too, so one request stays one
// line and one field whatever it held; "..." marks a cut, "-" stands for
// nothing.
std::string display_escaped(const char* text, size_t limit);

// Room for any log line.
constexpr size_t LOG_LINE_SIZE = 1024;

// "METHOD TARGET STATUS BYTES", and " gone" when the client went away before
// the answer was out, with its line end; BYTES counts body bytes sent.
// Written into out (at least LOG_LINE_SIZE bytes, so the line is whole);
// returns its length.
size_t format_log_line(char* out, const char* method, const char* target, unsigned status, uint64_t bytes, bool gone);
