#pragma once

// Which documents extract refuses to write, decided from their HTTP paths
// alone, before anything is written: a path that could name a place outside
// the output folder, two documents for one file, or a document where another
// needs a folder. Windows adds its own rules: names it reads as something
// else, and names that differ only in case, which are one file there.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An HTTP path of at most 50 characters has at most 25 parts.
constexpr size_t MAX_PATH_PARTS = 25;
constexpr size_t MAX_PART_SIZE = 50;

struct path_parts {
    char names[MAX_PATH_PARTS][MAX_PART_SIZE + 1];
    size_t count = 0;
};

// Splits http_path into the names of its parts. Returns null when every part
// is a plain name, else why not (and parts holds nothing useful).
const char* split_http_path(const char* http_path, path_parts* parts);

struct path_refusal {
    uint32_t index;     // the refused document
    std::string reason; // without the document's own path
    bool windows_only;  // only Windows' rules refuse it
};

// Every refused document of these paths, in header order, each with its
// first reason; a reason that holds on every system comes before one that
// holds on Windows only.
std::vector<path_refusal> refused_paths(const std::vector<std::string>& paths);
