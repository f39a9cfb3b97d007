#pragma once

// Seconds since 1970 as UTC calendar fields, and back: gmtime_r and timegm,
// which Windows' C library has under other names.

#include <ctime>

void utc_fields(time_t seconds, std::tm* fields);

// fields as UTC (tm_wday and tm_yday are set, the others normalised).
time_t utc_seconds(std::tm* fields);
