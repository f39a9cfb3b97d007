#pragma once

// The two codings a browser takes from a stage: brotli at its best quality
// and gzip from libdeflate's best level. The same bytes in give the same
// bytes out, on every machine with the same library versions.

#include <cstdint>
#include <string>
#include <vector>

enum class brotli_kind { text, font, generic };

// What brotli is told about documents of a media type.
brotli_kind brotli_kind_of(const char* media_type);

// The compressed bytes, or false when the library cannot compress that much.
bool compress_brotli(const std::vector<uint8_t>& input, brotli_kind kind, std::vector<uint8_t>* output);
// A gzip member with no file name and a zero time stamp.
bool compress_gzip(const std::vector<uint8_t>& input, std::vector<uint8_t>* output);
