#pragma once

// A message box drawn as lines of text, for a standard error that stands in
// for a window:
//
//   +--------------------------+
//   | error                    |
//   | cannot open target file. |
//   |                   [ OK ] |
//   +--------------------------+

#include <string>

std::string text_box(const char* text, const char* caption);
