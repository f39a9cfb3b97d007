/*
 * Copies text into out, turning each byte outside printable ASCII, and each backslash directly
 * before an x, into a four-character \xNN escape; the two public functions differ only in whether
 * a space is escaped too.
 */
#include "display_text.h"

static const char HEX_DIGITS[] = "0123456789abcdef";

static size_t display(char* out, size_t out_size, const char* text, size_t length, int escape_space)
{
    if (out_size == 0) {
        return 0;
    }
    size_t used = 0;
    size_t shown = 0;
    /* Stops at length or at the first NUL, and the return value counts the input bytes consumed,
       not the bytes written. */
    for (; shown < length && text[shown] != '\0'; ++shown) {
        unsigned char c = (unsigned char)text[shown];
        /* A backslash is escaped only where it would begin an escape. */
        int plain = c >= 0x20 && c < 0x7f && !(c == ' ' && escape_space) &&
                    !(c == '\\' && shown + 1 < length && text[shown + 1] == 'x');
        size_t needed = plain ? 1 : 4;
        /* The >= keeps one byte for the terminator. With out_size 5, an escape fits at used 0, but
           at used 1 the loop stops, since 1 + 4 >= 5. */
        if (used + needed >= out_size) {
            break;
        }
        if (plain) {
            out[used++] = (char)c;
        } else {
            out[used++] = '\\';
            out[used++] = 'x';
            /* High nibble first: the byte 0x1b is written as \x1b. */
            out[used++] = HEX_DIGITS[c >> 4];
            out[used++] = HEX_DIGITS[c & 0xf];
        }
    }
    out[used] = '\0';
    return shown;
}

size_t quillmar_display_text(char* out, size_t out_size, const char* text, size_t length)
{
    return display(out, out_size, text, length, 0);
}

size_t quillmar_display_word(char* out, size_t out_size, const char* text, size_t length)
{
    return display(out, out_size, text, length, 1);
}
