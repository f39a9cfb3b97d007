#ifndef QUILLMAR_EXECUTABLE_PLACE_H
#define QUILLMAR_EXECUTABLE_PLACE_H

/* Where in a file its archive lies. An archive's offsets count from its own
   start, so its bytes may sit anywhere unchanged: at the file's end, before
   a PE certificate table that signing put at the end, or in a section named
   .qsite of an ELF or PE file, where strip and signing leave it alone.

   The PE and ELF headers are as untrusted as the archive: every field is
   checked against the file's length in 64-bit arithmetic before it is used.
   A header that does not hold together is taken as no executable, but a
   .qsite section that exists and holds no archive, a section table cut off
   by the file's end, or one of more than 65,536 sections make the file
   damaged: read as no archive, a server would fall back to whatever folder
   it serves instead. */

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

#define QUILLMAR_PLACE_PROBLEM_SIZE 256

/* What the reader found in each place, indexed by quillmar_place. */
typedef struct quillmar_places {
    int held[QUILLMAR_PLACE_COUNT]; /* the magic stands there */
    quillmar_placement at[QUILLMAR_PLACE_COUNT]; /* where; at[QUILLMAR_PLACE_END] is always filled */
    int looked_before_signature;     /* a PE file that its certificate table ends */
    /* Why a section named .qsite, or the section table that would list
       one, holds no archive; empty when there is no such section or it
       holds one. Then the file is damaged, not one without an archive. */
    char problem[QUILLMAR_PLACE_PROBLEM_SIZE];
} quillmar_places;

/* Looks in every place in the order above; with first_only, stops at the
   first that holds the magic. A .qsite section is held only when its last
   4 bytes hold the magic. A header that does not hold together is taken as
   no executable, except where the problem above says otherwise. */
void quillmar_find_places(quillmar_read_function read, const void* context, uint64_t length, int first_only,
                          quillmar_places* places);

#ifdef __cplusplus
}
#endif

#endif
