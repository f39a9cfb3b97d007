#ifndef QUILLMAR_SHA256_H
#define QUILLMAR_SHA256_H

/* SHA-256 over bytes that arrive in pieces, for the project's own tools
   (a server hashing a file it reads in blocks) and for
   quillmar_document_sha256. Plain C99, no dependency, no global state: a
   context belongs to one caller at a time. Not installed. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLMAR_SHA256_SIZE 32u

typedef struct quillmar_sha256 {
    uint32_t state[8];
    uint64_t length; /* bytes taken so far */
    unsigned char block[64];
    size_t held; /* bytes of block waiting for the rest of their block */
} quillmar_sha256;

void quillmar_sha256_init(quillmar_sha256* context);

/* Any number of calls, with any split of the bytes; size may be 0. */
void quillmar_sha256_update(quillmar_sha256* context, const void* bytes, size_t size);

/* Writes the digest; the context must be initialised again before reuse. */
void quillmar_sha256_final(quillmar_sha256* context, unsigned char digest[QUILLMAR_SHA256_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
