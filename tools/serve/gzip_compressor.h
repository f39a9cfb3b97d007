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

// The libdeflate level: measured on JavaScript and CSS from 70 KB to 20 MB,
// level 7 gives 0.98 to 1.00 times the bytes of zlib's level 6 (the usual
// setting of static servers that compress as they send) in 0.5 to 0.85
// times its time. Level 9 saves up to 3% more in 1.5 to 4 times level 7's
// time, and level 12, which quillmar-prepare spends on its twins, 3 to 10%
// more in 4 to 18 times it, while the document goes out uncompressed and a
// stop waits for the one being compressed.
constexpr int GZIP_LEVEL = 7;

// size bytes at input as one gzip member with no file name and a zero time
// stamp, so that the same bytes always give the same member, into output.
// False when the compressor cannot be had or this build has none.
bool gzip_compress(const unsigned char* input, size_t size, std::vector<unsigned char>* output);
