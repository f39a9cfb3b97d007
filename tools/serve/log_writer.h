#pragma once

// Request lines leave through one writer thread, so that no engine thread
// ever waits for the log: a line is added to a bounded buffer, and when the
// output stalls (a full disk, a pipe nobody reads) lines beyond the buffer
// are dropped and counted. Once the output takes bytes again, the writer
// says in the log how many it dropped.

#include <cstddef>
#include <string>

// The most bytes of lines waiting for the output; beyond it lines are dropped.
constexpr size_t LOG_BUFFER_BYTES = 1 << 20;

// Starts the writer on path (appended to, made if missing), or on standard
// output when path is null. False with a reason.
bool log_start(const char* path, std::string* problem);

// Adds one line (with its line end); never waits for the output.
void log_line(const char* line, size_t size);

// Opens the log's path again (after logrotate moved the file) and writes
// there from the next line on. False with a reason, and the old file kept,
// when it cannot be opened. Standard output is kept as it is.
bool log_reopen(std::string* problem);

// Writes what is waiting, for up to wait_ms, then leaves the writer; a
// writer stuck on a stalled output is abandoned.
void log_stop(int wait_ms);
