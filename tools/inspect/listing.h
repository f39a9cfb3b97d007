#pragma once

// What list prints for one archive, for people (aligned columns and a total)
// or for scripts (tab-separated, one document a line, texts escaped).

#include <cstdint>
#include <string>
#include <vector>

struct listing_row {
    std::string http_path; // as stored; escaped here
    std::string content_type;
    uint32_t size;
    uint32_t offset; // in the content area
};

// place, when not null, names where the archive was found ("in section
// .qsite") after the total.
std::string format_table(const std::vector<listing_row>& rows, uint64_t content_length, const char* place);

// path, type, size, offset; with a position (list --all), that archive's
// position comes first on every line.
std::string format_tsv(const std::vector<listing_row>& rows, const uint64_t* archive_position);

// One line of sha256sum's output for a document extracted into the current
// folder: the digest in hex, two spaces, the HTTP path without its leading
// /. A path with a backslash, a line feed or a carriage return gets them
// escaped and the line a leading backslash, as sha256sum writes and reads.
std::string format_sha256_line(const unsigned char digest[32], const std::string& http_path);

const char* plural(uint64_t count);
