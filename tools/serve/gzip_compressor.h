#pragma once

// The compressor behind the answers the server compresses itself. CMake
// picks its file: libdeflate where it is found (libdeflate-dev), none
// otherwise (the Windows build: Debian has no libdeflate for MinGW-w64),
// and then the server sends only the twins an archive holds.

#include <cstddef>
#include <vector>

// Whether this build compresses answers itself; without it --compress-cache
// is taken and does nothing.
extern const bool GZIP_BUILT_IN;

// The libdeflate level: measured on JavaScript and CSS of 70 KB to 900 KB,
// level 9 gives 0.95 to 0.99 times the bytes of zlib's level 6 (the usual
// setting of static servers that compress as they send) in 1 to 2.7 times
// its time; level 12, which quillmar-prepare spends on its twins, saves 4 to
// 7% more in 5 to 15 times the time, while the document goes out
// uncompressed meanwhile.
constexpr int GZIP_LEVEL = 9;

// size bytes at input as one gzip member with no file name and a zero time
// stamp, so that the same bytes always give the same member, into output.
// False when the compressor cannot be had or this build has none.
bool gzip_compress(const unsigned char* input, size_t size, std::vector<unsigned char>* output);
