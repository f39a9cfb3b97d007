/* SHA-256 as FIPS 180-4 defines it, in portable C: the compiler turns the
   rotations into single instructions, which leaves the round function as
   the cost. */

#include "sha256.h"

#include <quillmar/archive.h>

#include <string.h>

/* The 64 round constants of the standard, indexed by round number: round i adds ROUND_CONSTANTS[i]
   together with schedule word i. */
static const uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

/* count must be between 1 and 31, since a count of 0 would shift left by 32, which C leaves
   undefined; every call in this file passes a constant from 2 to 25. */
static uint32_t rotate_right(uint32_t value, unsigned count)
{
    return value >> count | value << (32u - count);
}

/* Reads four bytes most significant first, whatever the host's byte order: the bytes 61 62 63 80
   give 0x61626380. */
static uint32_t get_be32(const unsigned char* in)
{
    return (uint32_t)in[0] << 24 | (uint32_t)in[1] << 16 | (uint32_t)in[2] << 8 | (uint32_t)in[3];
}

/* The inverse of get_be32; it writes the length words of the padding and each word of the digest. */
static void put_be32(unsigned char* out, uint32_t value)
{
    out[0] = (unsigned char)(value >> 24);
    out[1] = (unsigned char)(value >> 16);
    out[2] = (unsigned char)(value >> 8);
    out[3] = (unsigned char)value;
}

/* Folds one 64-byte block into the eight state words. The block is read byte by byte, so it may
   lie anywhere: in the context's buffer or directly in the caller's bytes. */
static void compress(uint32_t state[8], const unsigned char block[64])
{
    uint32_t schedule[64];
    /* The first 16 schedule words are the block's own words. */
    for (unsigned i = 0; i < 16; ++i) {
        schedule[i] = get_be32(block + 4 * i);
    }
    /* Each later word mixes the words 2, 7, 15 and 16 places back, so the schedule has to be
       filled in index order. */
    for (unsigned i = 16; i < 64; ++i) {
        uint32_t w15 = schedule[i - 15];
        uint32_t w2 = schedule[i - 2];
        uint32_t s0 = rotate_right(w15, 7) ^ rotate_right(w15, 18) ^ (w15 >> 3);
        uint32_t s1 = rotate_right(w2, 17) ^ rotate_right(w2, 19) ^ (w2 >> 10);
        schedule[i] = schedule[i - 16] + s0 + schedule[i - 7] + s1;
    }
    /* Eight rounds at a time, each naming the working variables one place
       further on, so that no round moves them: a round writes only d and h. */
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
/* Since the call sites rotate the argument names, the variable a round writes as h becomes the
   next round's a, and the one written as d becomes the next round's e. */
#define QUILLMAR_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                                       \
    do {                                                                                                   \
        uint32_t sum1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);                      \
        uint32_t t1 = h + sum1 + ((e & f) ^ (~e & g)) + ROUND_CONSTANTS[i] + schedule[i];                    \
        uint32_t sum0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);                      \
        d += t1;                                                                                           \
        h = t1 + sum0 + ((a & b) ^ (a & c) ^ (b & c));                                                      \
    } while (0)
    /* Eight passes of eight rounds make 64 rounds, one for each constant. After every eighth round
       the names line up with the state order again, which lets each pass start from a. */
    for (unsigned i = 0; i < 64; i += 8) {
        QUILLMAR_SHA256_ROUND(a, b, c, d, e, f, g, h, i);
        QUILLMAR_SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1);
        QUILLMAR_SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2);
        QUILLMAR_SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3);
        QUILLMAR_SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4);
        QUILLMAR_SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5);
        QUILLMAR_SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6);
        QUILLMAR_SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7);
    }
#undef QUILLMAR_SHA256_ROUND
    /* The working values are added to the state rather than replacing it, so each block's result
       depends on every block hashed before it. */
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void quillmar_sha256_init(quillmar_sha256* context)
{
    /* The standard's initial hash value. A context must start from it before its first update. */
    static const uint32_t INITIAL[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                        0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    memcpy(context->state, INITIAL, sizeof INITIAL);
    context->length = 0;
    context->held = 0;
}

void quillmar_sha256_update(quillmar_sha256* context, const void* bytes, size_t size)
{
    const unsigned char* in = bytes;
    /* Counts every byte, including those only held in block so far; final pads with this total. */
    context->length += size;
    /* First top up a partly filled block. With 60 bytes held and 10 new ones, 4 complete the
       block, which is compressed, and the loop below sees the other 6. */
    if (context->held > 0) {
        size_t take = sizeof context->block - context->held;
        if (take > size) {
            take = size;
        }
        memcpy(context->block + context->held, in, take);
        context->held += take;
        in += take;
        size -= take;
        if (context->held < sizeof context->block) {
            /* The input did not complete the block; its bytes wait in block for the next call. */
            return;
        }
        compress(context->state, context->block);
        context->held = 0;
    }
    /* Whole blocks straight from the caller's bytes, without a copy. */
    for (; size >= sizeof context->block; in += sizeof context->block, size -= sizeof context->block) {
        compress(context->state, in);
    }
    /* held is 0 here, so a tail shorter than a block moves to the front of block. */
    if (size > 0) {
        memcpy(context->block, in, size);
        context->held = size;
    }
}

void quillmar_sha256_final(quillmar_sha256* context, unsigned char digest[QUILLMAR_SHA256_SIZE])
{
    /* A 1 bit, zeros up to 8 bytes short of a block's end, then the
       message's length in bits, big-endian. */
    uint64_t bits = context->length * 8u;
    /* held is at most 63 before this, because a full block is always compressed at once, so the
       0x80 byte always fits. */
    context->block[context->held++] = 0x80;
    /* Once the 0x80 byte ends past byte 56, no room is left for the 8-byte length. A 60-byte
       message leaves held at 61, so that block is zero-filled and compressed, and the length goes
       into a second block of zeros. A 55-byte message leaves held at exactly 56 and needs one
       block. */
    if (context->held > sizeof context->block - 8) {
        memset(context->block + context->held, 0, sizeof context->block - context->held);
        compress(context->state, context->block);
        context->held = 0;
    }
    memset(context->block + context->held, 0, sizeof context->block - 8 - context->held);
    /* Bytes 56 to 63 hold the bit count, high word first. */
    put_be32(context->block + 56, (uint32_t)(bits >> 32));
    put_be32(context->block + 60, (uint32_t)bits);
    compress(context->state, context->block);
    /* The digest is the eight state words, each big-endian. */
    for (unsigned i = 0; i < 8; ++i) {
        put_be32(digest + 4 * i, context->state[i]);
    }
}

/* Hashes the document's bytes at document->data with a single update call. */
void quillmar_document_sha256(const quillmar_document* document, unsigned char digest[32])
{
    quillmar_sha256 context;
    quillmar_sha256_init(&context);
    quillmar_sha256_update(&context, document->data, document->size);
    quillmar_sha256_final(&context, digest);
}

/* Hashes a document through quillmar_document_read in 32768-byte pieces, starting at offset 0. It
   returns 1 with the digest, or 0 with the read's reason left in error; on failure digest is not
   written. */
int quillmar_document_read_sha256(const quillmar_archive* archive, const quillmar_document* document,
                                  unsigned char digest[32], char* error, size_t error_size)
{
    quillmar_sha256 context;
    quillmar_sha256_init(&context);
    unsigned char block[32768];
    uint64_t offset = 0;
    for (;;) {
        int64_t got = quillmar_document_read(archive, document, offset, block, sizeof block, error, error_size);
        if (got < 0) {
            return 0;
        }
        /* A read that returns no bytes marks the document's end. */
        if (got == 0) {
            break;
        }
        quillmar_sha256_update(&context, block, (size_t)got);
        offset += (uint64_t)got;
    }
    quillmar_sha256_final(&context, digest);
    return 1;
}
