#pragma once

// gmtime_r and timegm under the names Windows' C library gives them.

#include <ctime>

#ifdef _WIN32
inline std::tm* gmtime_r(const time_t* seconds, std::tm* parts)
{
    return gmtime_s(parts, seconds) == 0 ? parts : nullptr;
}
inline time_t timegm(std::tm* parts)
{
    return _mkgmtime(parts);
}
#endif
