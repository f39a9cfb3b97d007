// libFuzzer target: any bytes as a target file, opened from memory, PE and
// ELF headers included (the seeds hold both). Besides
// the sanitizers' own checks, every archive the library accepts must keep the
// promises a server relies on: each document's bytes lie inside the input,
// back to back, every path is found again through the index, and every type
// can be sent as a header value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive_detail.h"

static void expect(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

static void check_accepted(const uint8_t* data, size_t size, const quillmar_archive* archive)
{
    const quillmar_layout* layout = quillmar_archive_layout(archive);
    uint32_t count = quillmar_count(archive);
    expect(layout->archive_end <= size);
    expect(count <= QUILLMAR_MAX_DOCUMENTS);
    expect(layout->archive_start + 4 + uint64_t{count} * QUILLMAR_HEADER_SIZE == layout->content_start);
    expect(layout->content_start + layout->content_length + 8 == layout->archive_end);
    expect(layout->archive_start + 8 + layout->archive_length == layout->archive_end);

    const uint8_t* next = data + layout->content_start;
    unsigned checksum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const quillmar_document* document = quillmar_document_at(archive, i);
        expect(std::strlen(document->http_path) <= QUILLMAR_HTTP_PATH_SIZE);
        expect(std::strlen(document->content_type) < QUILLMAR_CONTENT_TYPE_SIZE);
        expect(document->data == next);
        // Touch every byte, as a server sending it would.
        const uint8_t* bytes = static_cast<const uint8_t*>(document->data);
        for (uint32_t n = 0; n < document->size; ++n) {
            checksum += bytes[n];
        }
        next += document->size;
        // The type always goes out as a header value as it is.
        const char* type = quillmar_media_type(document);
        expect(type != nullptr && *type != '\0');
        for (const char* c = type; *c != '\0'; ++c) {
            expect(*c >= 0x20 && *c < 0x7f);
        }
        unsigned char digest[32];
        quillmar_document_sha256(document, digest);
        checksum += digest[0];
        const quillmar_document* found = quillmar_find(archive, document->http_path);
        expect(found != nullptr && std::strcmp(found->http_path, document->http_path) == 0 && found <= document);
    }
    expect(next == data + layout->content_start + layout->content_length);
    expect(quillmar_document_at(archive, count) == nullptr);
    (void)checksum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char error[QUILLMAR_ERROR_SIZE];
    uint64_t end = QUILLMAR_END_OF_FILE;
    // Every archive takes at least 12 bytes, which bounds the walk.
    for (size_t walked = 0;; ++walked) {
        expect(walked <= size / QUILLMAR_SMALLEST_ARCHIVE + 1);
        std::memset(error, 0, sizeof error);
        quillmar_archive* archive = quillmar_open_memory("input", data, size, end, error, sizeof error);
        if (archive == nullptr) {
            // A one-line reason, never empty.
            expect(error[0] != '\0' && std::memchr(error, '\0', sizeof error) != nullptr);
            expect(std::strchr(error, '\n') == nullptr);
            return 0;
        }
        check_accepted(data, size, archive);
        const quillmar_layout* layout = quillmar_archive_layout(archive);
        bool earlier = layout->has_earlier;
        end = layout->archive_start;
        quillmar_close(archive);
        if (!earlier) {
            return 0;
        }
    }
}
