#pragma once

// The bytes of a large document go out from the file, which may change under
// a running server. Each block of a document is summed when the archive is
// opened; every read of it for an answer is summed again and must match, so
// that a client is sent the bytes the file held at open or nothing more.

#include <cstddef>
#include <cstdint>

// Blocks start at the document's first byte; the last one may be shorter.
constexpr size_t CHECKED_BLOCK = 16 * 1024;

// How many blocks a document of size bytes has.
inline uint64_t checked_blocks(uint64_t size)
{
    return (size + CHECKED_BLOCK - 1) / CHECKED_BLOCK;
}

// Tells a block from the same block rewritten; not meant to resist someone
// who wants a collision (whoever can write the file decides the site anyway).
uint64_t block_check(const unsigned char* bytes, size_t size);

// What to read for an answer that wants up to most bytes from offset on, in a
// document of size bytes: whole blocks only, since only those can be
// checked. Straight into the answer's buffer when offset starts a block and
// at least one whole block fits in it; else one block into a scratch block,
// of which give bytes from skip on are handed out.
struct block_read {
    uint64_t start = 0;  // in the document, a block's start
    size_t length = 0;   // whole blocks
    bool direct = false; // into the answer's buffer, all of it handed out
    size_t skip = 0;     // when not direct: bytes of the block before offset
    size_t give = 0;     // the bytes handed out
};

// offset is below size, most is above 0.
block_read plan_block_read(uint64_t offset, size_t most, uint64_t size);
