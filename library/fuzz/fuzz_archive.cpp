// libFuzzer target: any bytes as a target file, opened from memory, PE and
// ELF headers included (the seeds hold both). Besides
// the sanitizers' own checks, every archive the library accepts must keep the
// promises a server relies on: each document's bytes lie inside the input,
// back to back, every path is found again through the index, and every type
// can be sent as a header value. The last archive is opened once more
// through a reader over the same bytes, which must agree with the open from
// memory in its verdict, its reason and every document's bytes.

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

struct input {
    const uint8_t* data;
    size_t size;
};

static int64_t read_input(void* context, uint64_t position, void* buffer, size_t size, char*, size_t)
{
    const input* in = static_cast<const input*>(context);
    if (position >= in->size) {
        return 0;
    }
    size_t got = size < in->size - position ? size : static_cast<size_t>(in->size - position);
    std::memcpy(buffer, in->data + position, got);
    return static_cast<int64_t>(got);
}

static void check_read_through_a_reader(const uint8_t* data, size_t size, const quillmar_archive* from_memory,
                                        const char* memory_error)
{
    input in = {data, size};
    quillmar_reader reader = {&in, size, read_input};
    quillmar_archive* archive = nullptr;
    char error[QUILLMAR_ERROR_SIZE] = "";
    quillmar_status status = quillmar_open_reader(&reader, "input", &archive, error, sizeof error);
    expect((status == QUILLMAR_OK) == (from_memory != nullptr));
    if (from_memory == nullptr) {
        expect(std::strcmp(error, memory_error) == 0);
        return;
    }
    expect(quillmar_count(archive) == quillmar_count(from_memory));
    unsigned char bytes[4096];
    for (uint32_t i = 0; i < quillmar_count(archive); ++i) {
        const quillmar_document* document = quillmar_document_at(archive, i);
        const quillmar_document* expected = quillmar_document_at(from_memory, i);
        expect(std::strcmp(document->http_path, expected->http_path) == 0);
        uint64_t position = quillmar_document_position(archive, document);
        expect(data + position == expected->data);
        for (uint64_t offset = 0;;) {
            int64_t got = quillmar_document_read(archive, document, offset, bytes, sizeof bytes, error, sizeof error);
            expect(got >= 0);
            if (got == 0) {
                break;
            }
            expect(std::memcmp(bytes, data + position + offset, static_cast<size_t>(got)) == 0);
            offset += static_cast<uint64_t>(got);
        }
    }
    quillmar_close(archive);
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
        if (walked == 0) {
            check_read_through_a_reader(data, size, archive, error);
        }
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
