#pragma once

// The document archive that one run appends to the target file: the count,
// one document_header per document, the content area, archive_length and
// archive_magic. The layout is the archive library's (quillmar/format.h);
// the names here are the linker's own.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <quillmar/format.h>

constexpr uint32_t DOCUMENT_ARCHIVE_MAGIC = QUILLMAR_ARCHIVE_MAGIC;

constexpr size_t DOCUMENT_COUNT_SIZE = QUILLMAR_COUNT_SIZE;
constexpr size_t ARCHIVE_TRAILER_SIZE = QUILLMAR_TRAILER_SIZE; // archive_length, archive_magic

// document_header, field by field.
constexpr size_t HTTP_PATH_OFFSET = QUILLMAR_HTTP_PATH_AT;
constexpr size_t HTTP_PATH_SIZE = QUILLMAR_HTTP_PATH_SIZE;
constexpr size_t CONTENT_TYPE_OFFSET = QUILLMAR_CONTENT_TYPE_AT;
constexpr size_t CONTENT_TYPE_SIZE = QUILLMAR_CONTENT_TYPE_SIZE;
constexpr size_t CONTENT_SIZE_OFFSET = QUILLMAR_CONTENT_SIZE_AT;
constexpr size_t CONTENT_OFFSET_OFFSET = QUILLMAR_CONTENT_OFFSET_AT;
constexpr size_t DOCUMENT_HEADER_SIZE = QUILLMAR_HEADER_SIZE;

// Texts hold a NUL after their last character unless they fill the field.
struct document_header {
    char http_path[HTTP_PATH_SIZE];
    char content_type[CONTENT_TYPE_SIZE];
    uint32_t content_size;
    uint32_t content_offset;
};

// The record holds exactly the fields of the format's header, in its order.
static_assert(sizeof(document_header::http_path) == QUILLMAR_HTTP_PATH_SIZE, "http_path is the format's field");
static_assert(sizeof(document_header::content_type) == QUILLMAR_CONTENT_TYPE_SIZE,
              "content_type is the format's field");
static_assert(offsetof(document_header, content_type) == QUILLMAR_CONTENT_TYPE_AT, "content_type follows http_path");
static_assert(offsetof(document_header, content_size) == QUILLMAR_CONTENT_SIZE_AT, "content_size follows content_type");
static_assert(offsetof(document_header, content_offset) == QUILLMAR_CONTENT_OFFSET_AT,
              "content_offset follows content_size");
static_assert(sizeof(document_header) == QUILLMAR_HEADER_SIZE, "a header is 80 bytes");

// The stream on the target file while the scan writes the headers into it;
// exit_with_message closes it.
extern FILE* target_stream;

void put_le32(unsigned char* out, uint32_t value);
void encode_document_header(const document_header& header, unsigned char* out);

// Writes to the target, ending the run with "cannot write target file." on failure.
void write_target(FILE* target, const void* bytes, size_t size);
void write_document_header(FILE* target, const document_header& header);

// Prints text as a line and ends the process with status 1, after closing
// the target stream without writing out what it holds and putting the target
// back as it was before the run; a second line tells when that could not be
// done.
[[noreturn]] void exit_with_message(const char* text);
