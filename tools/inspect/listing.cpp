/*
 * Formats list's output for one archive. format_table escapes each row's texts through shown and
 * measures every column against its heading. It then pads paths and types on the right and numbers
 * on the left. format_tsv writes the same escaped fields tab-separated, format_sha256_line builds
 * one sha256sum line, and plural gives the noun ending used in totals.
 */
#include "listing.h"

#include <algorithm>

#include "display.h"

// Only exactly 1 is singular, so 0 gives "0 documents".
const char* plural(uint64_t count)
{
    return count == 1 ? "" : "s";
}

static std::string padded_left(const std::string& text, size_t width)
{
    // A text longer than width comes back whole, never cut.
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

static std::string padded_right(const std::string& text, size_t width)
{
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

std::string format_table(const std::vector<listing_row>& rows, uint64_t content_length, const char* place)
{
    // Every shown byte is printable ASCII, so a byte is a column.
    struct shown_row {
        std::string path, type, size, offset;
    };
    std::vector<shown_row> lines;
    shown_row heading{"path", "type", "size", "offset"};
    for (const listing_row& row : rows) {
        lines.push_back({shown(row.http_path), shown(row.content_type), std::to_string(row.size),
                         std::to_string(row.offset)});
    }
    size_t path_width = heading.path.size();
    size_t type_width = heading.type.size();
    size_t size_width = heading.size.size();
    size_t offset_width = heading.offset.size();
    for (const shown_row& line : lines) {
        path_width = std::max(path_width, line.path.size());
        type_width = std::max(type_width, line.type.size());
        size_width = std::max(size_width, line.size.size());
        offset_width = std::max(offset_width, line.offset.size());
    }
    std::string text;
    // The heading is inserted after the widths are measured, but it seeded every width, so each
    // column still fits it.
    lines.insert(lines.begin(), heading);
    for (const shown_row& line : lines) {
        // Path and type are padded to their width plus 2, which leaves a two-space gap. Size and
        // offset are right-aligned with an explicit two-space gap, so a line never ends in spaces.
        text += padded_right(line.path, path_width + 2) + padded_right(line.type, type_width + 2) +
                padded_left(line.size, size_width) + "  " + padded_left(line.offset, offset_width) + "\n";
    }
    text += "total: " + std::to_string(rows.size()) + " document" + plural(rows.size()) + ", " +
            std::to_string(content_length) + " byte" + plural(content_length);
    if (place != nullptr) {
        text += std::string(" (") + place + ")";
    }
    text += "\n";
    return text;
}

std::string format_sha256_line(const unsigned char digest[32], const std::string& http_path)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < 32; ++i) {
        // High nibble first, so a byte 0x3a gives "3a".
        hex += DIGITS[digest[i] >> 4];
        hex += DIGITS[digest[i] & 0xf];
    }
    std::string name;
    bool escaped = false;
    // Starting at 1 drops a leading slash, so "/a/b" is written "a/b", relative to the folder
    // extract wrote into.
    for (size_t i = http_path.empty() || http_path[0] != '/' ? 0 : 1; i < http_path.size(); ++i) {
        char c = http_path[i];
        const char* escape = c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        if (escape != nullptr) {
            name += escape;
            escaped = true;
        } else {
            name += c;
        }
    }
    // Only a name that needed an escape makes the line start with a backslash. For example, a path
    // "/a\b" gives a leading backslash, the hex, two spaces and "a\\b".
    return (escaped ? "\\" : "") + hex + "  " + name + "\n";
}

std::string format_tsv(const std::vector<listing_row>& rows, const uint64_t* archive_position)
{
    std::string text;
    for (const listing_row& row : rows) {
        if (archive_position != nullptr) {
            // With --all, the position tells apart rows of different archives that share one
            // stream.
            text += std::to_string(*archive_position) + "\t";
        }
        text += shown(row.http_path) + "\t" + shown(row.content_type) + "\t" + std::to_string(row.size) + "\t" +
                std::to_string(row.offset) + "\n";
    }
    return text;
}
