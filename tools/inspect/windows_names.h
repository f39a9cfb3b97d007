#pragma once

// Windows' rules for the names of files, decided without Windows, so that
// extract can refuse on Windows before it writes anything what it could not
// write whole, and verify can warn of it on every system.

#include <string>

// Null when Windows takes name (one part of a path, UTF-8) as one plain
// entry, else why not: a stream (a:b), a wildcard, a control character, or
// bytes that are not UTF-8.
const char* windows_name_problem(const char* name);

// The text two names share when Windows takes them for one: every letter in
// upper case, as the file systems compare names. Text that is not UTF-8
// comes back as it is.
std::string windows_case_key(const std::string& text);
