/*
 * Runs the library's display escaping into a buffer of its largest size and trims the buffer at
 * the NUL it wrote.
 */
#include "display.h"

#include <cstring>

#include "display_text.h"

std::string shown(const std::string& text)
{
    std::string out(QUILLMAR_DISPLAY_SIZE(text.size()), '\0');
    quillmar_display_text(out.data(), out.size(), text.data(), text.size());
    out.resize(std::strlen(out.c_str()));
    return out;
}
