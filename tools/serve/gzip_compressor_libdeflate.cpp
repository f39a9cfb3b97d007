/*
 * Compresses a whole buffer in one libdeflate call at GZIP_LEVEL, first sizing output to the
 * library's bound, then trimming it to the bytes written.
 */
#include "gzip_compressor.h"

#include <libdeflate.h>

#include <memory>

const bool GZIP_BUILT_IN = true;

bool gzip_compress(const unsigned char* input, size_t size, std::vector<unsigned char>* output)
{
    // libdeflate writes no name and a zero time into the gzip header.
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        libdeflate_alloc_compressor(GZIP_LEVEL), libdeflate_free_compressor);
    if (compressor == nullptr) {
        return false;
    }
    output->resize(libdeflate_gzip_compress_bound(compressor.get(), size));
    size_t written = libdeflate_gzip_compress(compressor.get(), input, size, output->data(), output->size());
    // Zero means the member did not fit; on that failure output keeps the bound's size and
    // unfinished bytes.
    if (written == 0) {
        return false;
    }
    output->resize(written);
    output->shrink_to_fit();
    return true;
}
