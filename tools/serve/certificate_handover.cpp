/*
 * Writes and decodes the framing of handover records. handover_record puts a kind byte and a
 * little-endian 32-bit length before the bytes. handover_read_header decodes that header and
 * accepts only kind and length pairs the writer could have produced.
 */
#include "certificate_handover.h"

bool handover_record(handover_kind kind, const std::string& bytes, std::string* record)
{
    size_t length = bytes.size();
    // Oversized content is refused whole, while a reason is cut. The header then announces the cut
    // length, so a 300-byte reason goes out as 256 bytes.
    if (kind == handover_kind::content && length > HANDOVER_LARGEST_CONTENT) {
        return false;
    }
    if (kind == handover_kind::reason && length > HANDOVER_LONGEST_REASON) {
        length = HANDOVER_LONGEST_REASON;
    }
    unsigned char header[HANDOVER_HEADER_SIZE] = {};
    header[HANDOVER_KIND_OFFSET] = static_cast<unsigned char>(kind);
    // Lowest byte first: a length of 0x00010000 is written as the bytes 00 00 01 00.
    for (unsigned i = 0; i < 4; ++i) {
        header[HANDOVER_LENGTH_OFFSET + i] = static_cast<unsigned char>(length >> (8 * i));
    }
    record->assign(reinterpret_cast<const char*>(header), sizeof header);
    record->append(bytes, 0, length);
    return true;
}

bool handover_read_header(const unsigned char* header, handover_kind* kind, uint32_t* length)
{
    uint32_t announced = 0;
    for (unsigned i = 0; i < 4; ++i) {
        announced |= static_cast<uint32_t>(header[HANDOVER_LENGTH_OFFSET + i]) << (8 * i);
    }
    unsigned char byte = header[HANDOVER_KIND_OFFSET];
    // A length over its kind's limit is treated like an unknown kind. On false, neither *kind nor
    // *length is written.
    if (byte == static_cast<unsigned char>(handover_kind::content) && announced <= HANDOVER_LARGEST_CONTENT) {
        *kind = handover_kind::content;
    } else if (byte == static_cast<unsigned char>(handover_kind::reason) && announced <= HANDOVER_LONGEST_REASON) {
        *kind = handover_kind::reason;
    } else {
        return false;
    }
    *length = announced;
    return true;
}
