#ifndef QUILLMAR_DISPLAY_TEXT_H
#define QUILLMAR_DISPLAY_TEXT_H

/* The one way texts from an archive are shown to people: bytes outside
   printable ASCII (below 0x20, 0x7f and above) become \xNN, so a shown text
   is one line and one tab-free field. A backslash followed by an x is shown
   as \x5c too, so every \x in a shown text is an escape and the text says
   unambiguously which bytes it holds; other backslashes (a Windows path's)
   stay as they are. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for the display of a text of length bytes, terminator included. */
#define QUILLMAR_DISPLAY_SIZE(length) (4 * (length) + 1)

/* Shows the first length bytes of text (fewer if a NUL comes first) in out,
   always terminated. A byte whose display would not fit is left out whole,
   never half an escape. Returns how many bytes of text were shown. */
size_t quillmar_display_text(char* out, size_t out_size, const char* text, size_t length);

/* The same, with the space shown as \x20 too, for texts that must stay one
   field of a space-separated line (a log line's method and target). */
size_t quillmar_display_word(char* out, size_t out_size, const char* text, size_t length);

#ifdef __cplusplus
}
#endif

#endif
