/*
 * Draws a message box as plain text: a caption row, a message row and a right-aligned OK row, each
 * padded to the widest of the three.
 */
#include "platform/text_box.h"

#include <algorithm>
#include <cstring>

std::string text_box(const char* text, const char* caption)
{
    const std::string ok = "[ OK ]";
    size_t width = std::max({std::strlen(text), std::strlen(caption), ok.size()});
    std::string border = "+" + std::string(width + 2, '-') + "+\n";
    auto row = [width](const std::string& content, bool right) {
        // The width is the largest of the three sizes, so this subtraction never goes below zero.
        std::string padding(width - content.size(), ' ');
        return "| " + (right ? padding + content : content + padding) + " |\n";
    };
    return border + row(caption, false) + row(text, false) + row(ok, true) + border;
}
