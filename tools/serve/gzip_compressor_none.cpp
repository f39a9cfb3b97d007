#include "gzip_compressor.h"

// A build without libdeflate (the Windows one: Debian has none for
// MinGW-w64) sends the archive's twins and nothing else compressed.

const bool GZIP_BUILT_IN = false;

bool gzip_compress(const unsigned char*, size_t, std::vector<unsigned char>*)
{
    return false;
}
