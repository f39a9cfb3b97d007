#include "log_text.h"

#include <cstdio>
#include <cstring>

#include "display_text.h"

namespace {

constexpr size_t LOGGED_METHOD_SIZE = 16;
constexpr size_t LOGGED_TARGET_SIZE = 200;
constexpr size_t LOGGED_HEADER_SIZE = 200; // referer, agent
constexpr size_t LOGGED_CLIENT_SIZE = 64;
constexpr size_t LOGGED_PROTOCOL_SIZE = 16;

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

std::string display_escaped(const char* text, size_t limit, bool word)
{
    if (text == nullptr || *text == '\0') {
        return "-";
    }
    std::string shown(QUILLMAR_DISPLAY_SIZE(limit), '\0');
    size_t taken = word ? quillmar_display_word(&shown[0], shown.size(), text, limit)
                        : quillmar_display_text(&shown[0], shown.size(), text, limit);
    shown.resize(std::strlen(shown.c_str()));
    // A quote, or a backslash that an analyser could take as escaping the
    // closing quote, would end a quoted field early. Every backslash that
    // starts no \xNN is a byte of the text.
    std::string quoted;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '"') {
            quoted += "\\x22";
        } else if (shown[i] == '\\' && shown[i + 1] != 'x') {
            quoted += "\\x5c";
        } else {
            quoted += shown[i];
        }
    }
    if (text[taken] != '\0') {
        quoted += "...";
    }
    return quoted;
}

size_t format_log_line(char* out, const log_entry& entry)
{
    // At most 4 bytes per shown byte, plus "..." for each field.
    static_assert((LOGGED_METHOD_SIZE + LOGGED_TARGET_SIZE + 2 * LOGGED_HEADER_SIZE + LOGGED_CLIENT_SIZE +
                   LOGGED_PROTOCOL_SIZE) * 4 + 6 * 3 + 128 <
                      LOG_LINE_SIZE,
                  "a line always fits");
    std::tm parts{};
    gmtime_r(&entry.time, &parts);
    char bytes[24] = "-";
    if (entry.bytes > 0) {
        std::snprintf(bytes, sizeof bytes, "%llu", static_cast<unsigned long long>(entry.bytes));
    }
    int length = std::snprintf(
        out, LOG_LINE_SIZE, "%s - - [%02d/%s/%04d:%02d:%02d:%02d +0000] \"%s %s %s\" %u %s \"%s\" \"%s\"\n",
        display_escaped(entry.client, LOGGED_CLIENT_SIZE).c_str(), parts.tm_mday, MONTHS[parts.tm_mon % 12],
        parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec,
        display_escaped(entry.method, LOGGED_METHOD_SIZE).c_str(),
        display_escaped(entry.target, LOGGED_TARGET_SIZE).c_str(),
        display_escaped(entry.protocol, LOGGED_PROTOCOL_SIZE).c_str(), entry.status, bytes,
        display_escaped(entry.referer, LOGGED_HEADER_SIZE, false).c_str(),
        display_escaped(entry.agent, LOGGED_HEADER_SIZE, false).c_str());
    return length > 0 ? static_cast<size_t>(length) : 0;
}
