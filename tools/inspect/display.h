#pragma once

// Texts from an archive as the tool shows them, through the library's one
// display escaping (\xNN for every byte outside printable ASCII).

#include <string>

std::string shown(const std::string& text);
