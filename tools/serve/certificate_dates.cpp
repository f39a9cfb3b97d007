/*
 * Builds an operator warning when the current time lies outside a certificate's validity dates,
 * showing the bound that was crossed as a UTC date formatted from utc_fields.
 */
#include "certificate_dates.h"

#include <cstdio>

#include "utc_time.h"

namespace {

std::string utc_text(time_t seconds)
{
    std::tm parts{};
    utc_fields(seconds, &parts);
    char text[48];
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

} // namespace

std::string certificate_date_warning(time_t not_before, time_t not_after, time_t now)
{
    // Both bounds count as valid: now equal to not_after or to not_before yields no warning.
    if (now > not_after) {
        return "the certificate expired on " + utc_text(not_after);
    }
    if (now < not_before) {
        return "the certificate is not valid before " + utc_text(not_before);
    }
    return "";
}
