/*
 * Formats and parses HTTP dates and matches entity tags against conditional request headers.
 * evaluate_preconditions combines tag_in_list (strong for If-Match, weak for If-None-Match) with
 * parse_http_date in RFC 9110's order, and if_range_holds compares If-Range exactly. http_date and
 * parse_http_date convert between time_t and text through utc_fields and utc_seconds, and
 * valid_time turns away parsed fields that name no instant.
 */
#include "validators.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "http_text.h"
#include "utc_time.h"

namespace {

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Compares only three bytes, case-sensitively, so "jan" is no month; -1 makes parse_http_date
// refuse the date.
int month_number(const char* name)
{
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(name, MONTHS[i], 3) == 0) {
            return i;
        }
    }
    return -1;
}

int days_in_month(int month, int year)
{
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // month is 0-based, so 1 is February; callers have already kept it within 0 to 11, which DAYS
    // relies on.
    return month == 1 && leap ? 29 : DAYS[month];
}

// A date that names no instant (31 Feb, 29 Feb of a common year, 24:00)
// is no date: the condition it stands in is ignored, as if not sent. The
// weekday is not checked against the date, as nginx does not either. A
// leap second (:60) is allowed.
bool valid_time(const std::tm& parts)
{
    int year = parts.tm_year + 1900;
    // tm_year below 0 (a year before 1900) is refused. Seconds may reach 60 for the leap second.
    return parts.tm_year >= 0 && parts.tm_mday >= 1 && parts.tm_mday <= days_in_month(parts.tm_mon, year) &&
           parts.tm_hour >= 0 && parts.tm_hour <= 23 && parts.tm_min >= 0 && parts.tm_min <= 59 &&
           parts.tm_sec >= 0 && parts.tm_sec <= 60;
}

// Whether header lists tag; under strong comparison a W/ tag never matches.
bool tag_in_list(const char* header, const std::string& tag, bool strong)
{
    // A lone "*" names every tag; "*" followed by anything else makes the whole header match
    // nothing.
    const char* p = skip_space(header);
    if (*p == '*') {
        return *skip_space(p + 1) == '\0';
    }
    while (*p != '\0') {
        p = skip_space(p);
        // Empty list members, as in ", ,", are skipped.
        if (*p == ',') {
            ++p;
            continue;
        }
        bool weak = p[0] == 'W' && p[1] == '/';
        if (weak) {
            p += 2;
        }
        // A member that is not quoted ends the search with no match rather than being skipped.
        if (*p != '"') {
            return false;
        }
        // A tag runs to the next quote. The quotes themselves are compared, since entity_tag puts
        // quotes into tag.
        const char* close = std::strchr(p + 1, '"');
        if (close == nullptr) {
            return false;
        }
        const char* next = skip_space(close + 1);
        // Anything but a comma or the end after a closing quote makes the header unreadable, so
        // nothing matches.
        if (*next != ',' && *next != '\0') {
            return false;
        }
        // length includes both quotes: "\"ab\"" gives 4.
        size_t length = static_cast<size_t>(close - p + 1);
        if (length == tag.size() && std::memcmp(p, tag.data(), length) == 0 && !(strong && weak)) {
            return true;
        }
        p = next;
    }
    return false;
}

} // namespace

std::string entity_tag(const unsigned char digest[32])
{
    // Lower-case hex, high half of each byte first: 32 bytes give 64 digits, 66 characters with
    // the quotes.
    static const char HEX[] = "0123456789abcdef";
    std::string tag = "\"";
    for (int i = 0; i < 32; ++i) {
        tag += HEX[digest[i] >> 4];
        tag += HEX[digest[i] & 15];
    }
    return tag + "\"";
}

bool entity_tag_listed(const char* header, const std::string& tag)
{
    return tag_in_list(header, tag, false);
}

precondition evaluate_preconditions(const request_conditions& conditions, const std::string& tag,
                                    time_t last_modified)
{
    // Shared by both date parses; read only when parse_http_date returned true.
    time_t date = 0;
    // When If-Match is present, If-Unmodified-Since is never looked at, whether or not If-Match
    // holds.
    if (conditions.if_match != nullptr) {
        if (!tag_in_list(conditions.if_match, tag, true)) {
            return precondition::failed;
        }
    } else if (conditions.if_unmodified_since != nullptr && parse_http_date(conditions.if_unmodified_since, &date) &&
               last_modified > date) {
        return precondition::failed;
    }
    // When If-None-Match is present, If-Modified-Since is ignored, and a non-match lets the
    // request go on.
    if (conditions.if_none_match != nullptr) {
        return tag_in_list(conditions.if_none_match, tag, false) ? precondition::not_modified : precondition::holds;
    }
    // Equal times count as not modified: a document modified in the very second named gets 304.
    if (conditions.if_modified_since != nullptr && parse_http_date(conditions.if_modified_since, &date) &&
        last_modified <= date) {
        return precondition::not_modified;
    }
    return precondition::holds;
}

bool if_range_holds(const char* header, const std::string& tag, time_t last_modified)
{
    const char* p = skip_space(header);
    // A quoted tag must equal tag byte for byte to the end of the header, so trailing space fails.
    // A W/ tag does not start with a quote, reaches the date parse, and fails there.
    if (*p == '"') {
        return std::strcmp(p, tag.c_str()) == 0;
    }
    time_t date = 0;
    // A date holds only when exactly equal, not when later.
    return parse_http_date(p, &date) && date == last_modified;
}

std::string http_date(time_t seconds)
{
    std::tm parts{};
    utc_fields(seconds, &parts);
    char text[64];
    // WEEKDAYS and MONTHS are indexed by tm_wday and tm_mon as utc_fields filled them.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", WEEKDAYS[parts.tm_wday], parts.tm_mday,
                  MONTHS[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

bool parse_http_date(const char* text, time_t* seconds)
{
    std::tm parts{};
    char weekday[16] = "";
    char month[4] = "";
    int day = 0;
    int year = 0;
    int consumed = 0;
    // Leading space is skipped here and trailing space at the check below; anything else around
    // the date refuses it.
    text = skip_space(text);
    // IMF-fixdate
    if (std::sscanf(text, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday, &day, month, &year,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) == 7 &&
        consumed > 0) {
        // parsed
    } else if (std::sscanf(text, "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", weekday, &day, month, &year,
                           &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) == 7 &&
               consumed > 0) {
        // RFC 850: a two-digit year within 50 years of now; dates here are
        // compared with a file's time, so this century or the last.
        year += year < 70 ? 2000 : 1900;
    } else if (std::sscanf(text, "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", weekday, month, &day, &parts.tm_hour,
                           &parts.tm_min, &parts.tm_sec, &year, &consumed) == 7 &&
               consumed > 0) {
        // asctime
    } else {
        // No form matched through its end. %n sets consumed only when scanning passed the format's
        // last literal, so a fixdate missing "GMT" lands here despite seven fields.
        return false;
    }
    if (*skip_space(text + consumed) != '\0') {
        return false;
    }
    // An unknown month name is refused before valid_time, which indexes the days table by month.
    parts.tm_mon = month_number(month);
    parts.tm_mday = day;
    parts.tm_year = year - 1900;
    if (parts.tm_mon < 0 || !valid_time(parts)) {
        return false;
    }
    *seconds = utc_seconds(&parts);
    return true;
}
