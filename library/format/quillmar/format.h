#ifndef QUILLMAR_FORMAT_H
#define QUILLMAR_FORMAT_H

/* The document archive's layout: the one definition that the linker, the
   archive library and the tools share. A run appends

     document_count           4 bytes
     document_header x N     80 bytes each
     content area             the documents' bytes back to back
     archive_length           4 bytes: count + headers + content area
     archive_magic            4 bytes

   Every integer is 32-bit unsigned, little-endian; nothing is aligned. A
   header's texts hold a NUL after their last character unless they fill the
   field. Plain macros, so that C99 and C++ code both use them as constants. */

#define QUILLMAR_ARCHIVE_MAGIC 3322u

#define QUILLMAR_COUNT_SIZE 4u
#define QUILLMAR_TRAILER_SIZE 8u /* archive_length, archive_magic */
#define QUILLMAR_MAGIC_SIZE 4u
/* A count of zero and the trailer. */
#define QUILLMAR_SMALLEST_ARCHIVE (QUILLMAR_COUNT_SIZE + QUILLMAR_TRAILER_SIZE)

/* document_header, field by field, from the start of a header. */
#define QUILLMAR_HTTP_PATH_AT 0u
#define QUILLMAR_HTTP_PATH_SIZE 50u
#define QUILLMAR_CONTENT_TYPE_AT 50u
#define QUILLMAR_CONTENT_TYPE_SIZE 22u
#define QUILLMAR_CONTENT_SIZE_AT 72u
#define QUILLMAR_CONTENT_OFFSET_AT 76u
#define QUILLMAR_HEADER_SIZE 80u

/* Limits: documents in one archive, and the bytes the 32-bit fields can
   describe (the content area stays below this). */
#define QUILLMAR_MAX_DOCUMENTS 1023u
#define QUILLMAR_MAX_CONTENT_BYTES 2147483648u

/* The section of an ELF or PE executable that may hold the archive. */
#define QUILLMAR_SECTION_NAME ".qsite"

/* Each field follows the one before it, and the last fills the header. */
typedef char quillmar_format_type_follows_path
    [QUILLMAR_CONTENT_TYPE_AT == QUILLMAR_HTTP_PATH_AT + QUILLMAR_HTTP_PATH_SIZE ? 1 : -1];
typedef char quillmar_format_size_follows_type
    [QUILLMAR_CONTENT_SIZE_AT == QUILLMAR_CONTENT_TYPE_AT + QUILLMAR_CONTENT_TYPE_SIZE ? 1 : -1];
typedef char quillmar_format_offset_follows_size[QUILLMAR_CONTENT_OFFSET_AT == QUILLMAR_CONTENT_SIZE_AT + 4u ? 1 : -1];
typedef char quillmar_format_fields_fill_a_header[QUILLMAR_CONTENT_OFFSET_AT + 4u == QUILLMAR_HEADER_SIZE ? 1 : -1];

#endif
