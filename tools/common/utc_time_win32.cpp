/*
 * Windows forms of the UTC conversions, through gmtime_s and _mkgmtime.
 */
#include "utc_time.h"

void utc_fields(time_t seconds, std::tm* fields)
{
    gmtime_s(fields, &seconds);
}

time_t utc_seconds(std::tm* fields)
{
    return _mkgmtime(fields);
}
