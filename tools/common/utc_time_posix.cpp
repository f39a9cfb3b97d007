/*
 * POSIX forms of the UTC conversions, passed straight to gmtime_r and timegm.
 */
#include "utc_time.h"

void utc_fields(time_t seconds, std::tm* fields)
{
    gmtime_r(&seconds, fields);
}

time_t utc_seconds(std::tm* fields)
{
    return timegm(fields);
}
