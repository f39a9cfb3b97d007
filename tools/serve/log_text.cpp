#include "log_text.h"

#include <cstdio>
#include <cstring>

#include "display_text.h"

namespace {

constexpr size_t LOGGED_METHOD_SIZE = 16;
constexpr size_t LOGGED_TARGET_SIZE = 200;

} // namespace

std::string display_escaped(const char* text, size_t limit)
{
    if (text == nullptr || *text == '\0') {
        return "-";
    }
    std::string shown(QUILLMAR_DISPLAY_SIZE(limit), '\0');
    size_t taken = quillmar_display_word(&shown[0], shown.size(), text, limit);
    shown.resize(std::strlen(shown.c_str()));
    if (text[taken] != '\0') {
        shown += "...";
    }
    return shown;
}

size_t format_log_line(char* out, const char* method, const char* target, unsigned status, uint64_t bytes, bool gone)
{
    // At most 4 bytes per shown byte, plus "..." for each field.
    static_assert(LOGGED_METHOD_SIZE * 4 + LOGGED_TARGET_SIZE * 4 + 6 + 64 < LOG_LINE_SIZE, "a line always fits");
    int length = std::snprintf(out, LOG_LINE_SIZE, "%s %s %u %llu%s\n", display_escaped(method, LOGGED_METHOD_SIZE).c_str(),
                               display_escaped(target, LOGGED_TARGET_SIZE).c_str(), status,
                               static_cast<unsigned long long>(bytes), gone ? " gone" : "");
    return length > 0 ? static_cast<size_t>(length) : 0;
}
