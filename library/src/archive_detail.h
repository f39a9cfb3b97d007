#ifndef QUILLMAR_ARCHIVE_DETAIL_H
#define QUILLMAR_ARCHIVE_DETAIL_H

/* What the project's own tools see beyond the public interface: where an
   archive lies in its file, archives of earlier link runs, and archives held
   in memory (for fuzzing). Not installed; server authors need none of it. */

#include <quillmar/archive.h>
#include <quillmar/format.h>

#ifdef __cplusplus
extern "C" {
#endif


/* Asks for the archive that ends where the file ends. */
#define QUILLMAR_END_OF_FILE UINT64_MAX

/* Absolute positions in the file. */
typedef struct quillmar_layout {
    uint64_t archive_start;  /* document_count */
    uint64_t archive_end;    /* just past archive_magic */
    uint64_t content_start;
    uint64_t content_length;
    uint32_t archive_length; /* the trailer's value */
    int has_earlier;         /* the magic stands right before archive_start */
    quillmar_place place;
    int signed_before; /* at the end of a PE file whose certificate table now lies before it */
} quillmar_layout;

/* The archive whose magic ends at position end. Reasons about an archive
   other than the last begin with "archive ending at position N: ". */
quillmar_archive* quillmar_open_ending_at(const char* path, uint64_t end, char* error, size_t error_size);

/* The same, read without a map (as quillmar_open_unmapped), path in the
   system's own encoding as for quillmar_open. */
quillmar_archive* quillmar_open_unmapped_ending_at(const char* path, uint64_t end, char* error, size_t error_size);

/* The same over size bytes in memory, which must outlive the archive; name
   stands for the file in reasons. */
quillmar_archive* quillmar_open_memory(const char* name, const void* bytes, uint64_t size, uint64_t end, char* error,
                                       size_t error_size);

const quillmar_layout* quillmar_archive_layout(const quillmar_archive* archive);

/* Where a document of this archive begins, counted from the content area's start. */
uint32_t quillmar_content_offset(const quillmar_archive* archive, const quillmar_document* document);

#ifdef __cplusplus
}
#endif

#endif
