#pragma once

// Windows only: the tools take and print names as UTF-8, and hand them to
// the system's wide (UTF-16) functions.

#include <string>

// False when text is not valid UTF-8.
bool utf8_to_wide(const char* text, std::wstring* wide);

// A name the system gave, as UTF-8.
std::string wide_to_utf8(const std::wstring& wide);
