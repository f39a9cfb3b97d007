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
    wide->resize(static_cast<size_t>(length) - 1);
    return true;
}
