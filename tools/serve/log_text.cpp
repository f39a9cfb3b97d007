#include "log_text.h"

#include <cstdio>
#include <cstring>

#include "display_text.h"
#include "utc_time.h"

namespace {

constexpr size_t LOGGED_METHOD_SIZE = 16;
constexpr size_t LOGGED_TARGET_SIZE = 200;
constexpr size_t LOGGED_HEADER_SIZE = 200; // referer, agent
constexpr size_t LOGGED_CLIENT_SIZE = 64;
constexpr size_t LOGGED_PROTOCOL_SIZE = 16;

constexpr size_t LARGEST_FIELD_SIZE = LOGGED_TARGET_SIZE > LOGGED_HEADER_SIZE ? LOGGED_TARGET_SIZE : LOGGED_HEADER_SIZE;
static_assert(LOGGED_METHOD_SIZE <= LARGEST_FIELD_SIZE && LOGGED_CLIENT_SIZE <= LARGEST_FIELD_SIZE &&
                  LOGGED_PROTOCOL_SIZE <= LARGEST_FIELD_SIZE,
              "every field's display fits the one buffer");

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes text at out as display_escaped shows it, using shown (shown_size
// bytes, at least QUILLMAR_DISPLAY_SIZE(limit)) on the way; returns the end.
// Lines are made with no allocation: a log line per request is on the path
// of every answer.
char* put_escaped(char* out, char* shown, size_t shown_size, const char* text, size_t limit, bool word)
{
    if (text == nullptr || *text == '\0') {
        *out++ = '-';
        return out;
    }
    size_t taken = word ? quillmar_display_word(shown, shown_size, text, limit)
                        : quillmar_display_text(shown, shown_size, text, limit);
    // A quote, or a backslash that an analyser could take as escaping the
    // closing quote, would end a quoted field early. Every backslash that
    // starts no \xNN is a byte of the text.
    for (const char* p = shown; *p != '\0'; ++p) {
        if (*p == '"' || (*p == '\\' && p[1] != 'x')) {
            std::memcpy(out, *p == '"' ? "\\x22" : "\\x5c", 4);
            out += 4;
        } else {
            *out++ = *p;
        }
    }
    if (text[taken] != '\0') {
        std::memcpy(out, "...", 3);
        out += 3;
    }
    return out;
}

} // namespace

std::string display_escaped(const char* text, size_t limit, bool word)
{
    std::string shown(QUILLMAR_DISPLAY_SIZE(limit), '\0');
    // Every shown byte takes at most 4 bytes, and "..." may follow.
    std::string escaped(4 * shown.size() + 4, '\0');
    char* end = put_escaped(&escaped[0], &shown[0], shown.size(), text, limit, word);
    escaped.resize(static_cast<size_t>(end - escaped.data()));
    return escaped;
}

size_t format_log_line(char* out, const log_entry& entry)
{
    // At most 4 bytes per shown byte, plus "..." for each field.
    static_assert((LOGGED_METHOD_SIZE + LOGGED_TARGET_SIZE + 2 * LOGGED_HEADER_SIZE + LOGGED_CLIENT_SIZE +
                   LOGGED_PROTOCOL_SIZE) * 4 + 6 * 3 + 128 <
                      LOG_LINE_SIZE,
                  "a line always fits");
    std::tm parts{};
    utc_fields(entry.time, &parts);
    char shown[QUILLMAR_DISPLAY_SIZE(LARGEST_FIELD_SIZE)];
    char* p = put_escaped(out, shown, sizeof shown, entry.client, LOGGED_CLIENT_SIZE, true);
    p += std::snprintf(p, 40, " - - [%02d/%s/%04d:%02d:%02d:%02d +0000] \"", parts.tm_mday,
                       MONTHS[parts.tm_mon % 12], (parts.tm_year + 1900) % 10000, parts.tm_hour, parts.tm_min,
                       parts.tm_sec);
    p = put_escaped(p, shown, sizeof shown, entry.method, LOGGED_METHOD_SIZE, true);
    *p++ = ' ';
    p = put_escaped(p, shown, sizeof shown, entry.target, LOGGED_TARGET_SIZE, true);
    *p++ = ' ';
    p = put_escaped(p, shown, sizeof shown, entry.protocol, LOGGED_PROTOCOL_SIZE, true);
    if (entry.bytes > 0) {
        p += std::snprintf(p, 48, "\" %u %llu \"", entry.status, static_cast<unsigned long long>(entry.bytes));
    } else {
        p += std::snprintf(p, 48, "\" %u - \"", entry.status);
    }
    p = put_escaped(p, shown, sizeof shown, entry.referer, LOGGED_HEADER_SIZE, false);
    std::memcpy(p, "\" \"", 3);
    p = put_escaped(p + 3, shown, sizeof shown, entry.agent, LOGGED_HEADER_SIZE, false);
    std::memcpy(p, "\"\n", 3);
    return static_cast<size_t>(p + 2 - out);
}
