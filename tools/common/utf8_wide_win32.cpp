/*
 * Converts between UTF-8 and UTF-16 with the Windows API. Each direction first asks for the needed
 * length, then converts into a buffer of exactly that size.
 */
#include "utf8_wide.h"

#include <windows.h>

bool utf8_to_wide(const char* text, std::wstring* wide)
{
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length <= 0) {
        return false;
    }
    wide->assign(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &(*wide)[0], length);
    // Passing -1 makes the count include the terminating NUL, so one is dropped.
    wide->resize(static_cast<size_t>(length) - 1);
    return true;
}

std::string wide_to_utf8(const std::wstring& wide)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // A failed size query gives 0, and one byte still lets the resize below leave an empty string.
    std::string text(static_cast<size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &text[0], size, nullptr, nullptr);
    text.resize(text.size() - 1);
    return text;
}
