#pragma once

// Windows only: the tools take and print names as UTF-8, and hand them to
// the system's wide (UTF-16) functions.

#include <string>

// False when text is not valid UTF-8.
bool utf8_to_wide(const char* text, std::wstring* wide);
