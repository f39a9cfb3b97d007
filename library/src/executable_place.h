#ifndef QUILLMAR_EXECUTABLE_PLACE_H
#define QUILLMAR_EXECUTABLE_PLACE_H

/* Where in a file its archive lies. An archive's offsets count from its own
   start, so its bytes may sit anywhere unchanged: at the file's end, before
   a PE certificate table that signing put at the end, or in a section named
   .qsite of an ELF or PE file, where strip and signing leave it alone.

   The PE and ELF headers are as untrusted as the archive: every field is
   checked against the file's length in 64-bit arithmetic before it is used,
   and a header that does not hold together is taken as no executable. */

#include <quillmar/archive.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exactly size bytes at position, which the caller has checked against the
   length given to the locator; 0 on a failed read. */
typedef int (*quillmar_read_function)(const void* context, uint64_t position, void* out, size_t size);

typedef struct quillmar_placement {
    quillmar_place place;
    uint64_t start; /* for a section: its first byte, which the archive must fill from */
    uint64_t end;   /* just past where the archive's magic must stand */
    int signed_before; /* a PE certificate table lies wholly before end */
} quillmar_placement;

/* 1 with placement filled when the magic stands in one of the places, in
   the order above; 0 when it stands in none of them, a valid executable or
   a damaged header included. A .qsite section counts as found only when its
   last 4 bytes hold the magic. */
int quillmar_find_placement(quillmar_read_function read, const void* context, uint64_t length,
                            quillmar_placement* placement);

#ifdef __cplusplus
}
#endif

#endif
