#pragma once

// How the process that keeps root under --user hands the certificate and key
// to the server: one record per file, the certificate's first. A record is a
// kind byte, a length (32 bits, little-endian) and that many bytes: the
// file's content, or why it could not be read.

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t HANDOVER_KIND_OFFSET = 0;
constexpr size_t HANDOVER_LENGTH_OFFSET = 1;
constexpr size_t HANDOVER_HEADER_SIZE = 5;
static_assert(HANDOVER_LENGTH_OFFSET + 4 == HANDOVER_HEADER_SIZE, "the length ends the header");

// The largest file the server reads as a certificate or key, and the longest
// reason sent (a longer one is cut).
constexpr uint32_t HANDOVER_LARGEST_CONTENT = 1 << 20;
constexpr uint32_t HANDOVER_LONGEST_REASON = 256;

enum class handover_kind : unsigned char {
    content = 1,
    reason = 2,
};

// The record for bytes of this kind, in record; false for content longer
// than HANDOVER_LARGEST_CONTENT.
bool handover_record(handover_kind kind, const std::string& bytes, std::string* record);

// The kind and length a record's header announces; false for a kind or a
// length that no record has.
bool handover_read_header(const unsigned char* header, handover_kind* kind, uint32_t* length);
