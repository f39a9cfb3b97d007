#include "log_text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t LOGGED_METHOD_SIZE = 16;
constexpr size_t LOGGED_TARGET_SIZE = 200;

} // namespace

std::string display_escaped(const char* text, size_t limit)
{
    if (text == nullptr || *text == '\0') {
        return "-";
    }
    std::string shown;
    size_t taken = 0;
    for (; text[taken] != '\0' && taken < limit; ++taken) {
        unsigned char c = static_cast<unsigned char>(text[taken]);
        if (c <= 0x20 || c >= 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (text[taken] != '\0') {
        shown += "...";
    }
    return shown;
}

std::string request_log_line(const char* method, const char* target, unsigned status, uint64_t bytes, bool gone)
{
    std::string line = display_escaped(method, LOGGED_METHOD_SIZE);
    line += ' ';
    line += display_escaped(target, LOGGED_TARGET_SIZE);
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, " %u %llu", status, static_cast<unsigned long long>(bytes));
    line += numbers;
    if (gone) {
        line += " gone";
    }
    line += '\n';
    return line;
}
