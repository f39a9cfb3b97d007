/*
 * Turns a whole in-memory buffer into a brotli or a gzip copy, and picks the brotli mode for a
 * media type. Each compressor sizes the output to the library's worst-case bound, compresses into
 * it in one call, then shrinks it to the bytes actually made. On a false result the output may
 * already have been resized, so callers should use it only after true.
 */
#include "compressors.h"

#include <brotli/encode.h>
#include <libdeflate.h>

#include <cstring>
#include <memory>

brotli_kind brotli_kind_of(const char* media_type)
{
    // Types starting "font/" and the two older font types get brotli's font mode.
    if (std::strncmp(media_type, "font/", 5) == 0 || std::strcmp(media_type, "application/x-font-ttf") == 0 ||
        std::strcmp(media_type, "application/vnd.ms-fontobject") == 0) {
        return brotli_kind::font;
    }
    // WebAssembly and images, which are mostly binary, get the generic mode. SVG, including
    // "image/svg+xml" with parameters after it, gets text mode. Every other type, including
    // unknown ones, also falls through to text.
    if (std::strcmp(media_type, "application/wasm") == 0 || std::strncmp(media_type, "image/", 6) == 0) {
        // SVG is text, though.
        return std::strncmp(media_type, "image/svg+xml", 13) == 0 ? brotli_kind::text : brotli_kind::generic;
    }
    return brotli_kind::text;
}

bool compress_brotli(const std::vector<uint8_t>& input, brotli_kind kind, std::vector<uint8_t>* output)
{
    // The smallest window that holds the whole input, as brotli's own tool
    // chooses: a larger one only costs the reader memory.
    int window = BROTLI_MIN_WINDOW_BITS;
    // For a 3000-byte input, 2^11−16 = 2032 is too small and 2^12−16 = 4080 is not, so the window
    // stops at 12 bits.
    while (window < BROTLI_MAX_WINDOW_BITS && (uint64_t{1} << window) - 16 < input.size()) {
        ++window;
    }
    size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) {
        return false;
    }
    output->resize(size);
    BrotliEncoderMode mode = kind == brotli_kind::text   ? BROTLI_MODE_TEXT
                             : kind == brotli_kind::font ? BROTLI_MODE_FONT
                                                         : BROTLI_MODE_GENERIC;
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, window, mode, input.size(), input.data(), &size, output->data()) ==
        BROTLI_FALSE) {
        return false;
    }
    output->resize(size);
    return true;
}

bool compress_gzip(const std::vector<uint8_t>& input, std::vector<uint8_t>* output)
{
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        libdeflate_alloc_compressor(12), libdeflate_free_compressor);
    if (!compressor) {
        return false;
    }
    // The bound guarantees the whole gzip member fits, so a zero size below means failure rather
    // than a short buffer.
    output->resize(libdeflate_gzip_compress_bound(compressor.get(), input.size()));
    size_t size = libdeflate_gzip_compress(compressor.get(), input.data(), input.size(), output->data(), output->size());
    if (size == 0) {
        return false;
    }
    output->resize(size);
    return true;
}
