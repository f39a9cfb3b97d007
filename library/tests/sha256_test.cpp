// SHA-256 against NIST's published examples, fed whole and in pieces, and
// the digest of a document read from an archive.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive_detail.h"
#include "sha256.h"
#include "support/archive_bytes.h"

namespace {

std::string hex(const unsigned char* digest)
{
    std::string text;
    for (size_t i = 0; i < QUILLMAR_SHA256_SIZE; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

// The message fed in pieces of piece bytes (the last one shorter).
std::string digest_in_pieces(const std::string& message, size_t piece)
{
    quillmar_sha256 context;
    quillmar_sha256_init(&context);
    for (size_t at = 0; at < message.size(); at += piece) {
        quillmar_sha256_update(&context, message.data() + at, std::min(piece, message.size() - at));
    }
    unsigned char digest[QUILLMAR_SHA256_SIZE];
    quillmar_sha256_final(&context, digest);
    return hex(digest);
}

struct vector_row {
    std::string message;
    const char* digest;
};

// NIST's examples (empty, one block, a 448-bit message whose padding takes a
// second block, an 896-bit two-block message, a million 'a'), and the
// lengths either side of where the padding stops fitting the last block.
const std::vector<vector_row> VECTORS = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
};

TEST(sha256, MatchesNistExamplesWhateverTheSplitOfTheBytes)
{
    for (const vector_row& row : VECTORS) {
        for (size_t piece : {size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}, row.message.size() + 1}) {
            if (piece == 1 && row.message.size() > 1000) {
                continue; // a million calls of one byte prove nothing the short messages do not
            }
            SCOPED_TRACE(std::to_string(row.message.size()) + " bytes in pieces of " + std::to_string(piece));
            EXPECT_EQ(digest_in_pieces(row.message, piece), row.digest);
        }
    }
}

TEST(sha256, DocumentDigestCoversExactlyItsOwnBytes)
{
    // Neighbours on both sides: a digest that strays past its document's
    // bytes changes.
    std::string bytes = archive_bytes({{"/before", "unknown", "xx"},
                                       {"/abc", "unknown", "abc"},
                                       {"/empty", "unknown", ""},
                                       {"/after", "unknown", "yy"}});
    char error[QUILLMAR_ERROR_SIZE];
    quillmar_archive* archive =
        quillmar_open_memory("memory", bytes.data(), bytes.size(), QUILLMAR_END_OF_FILE, error, sizeof error);
    ASSERT_NE(archive, nullptr) << error;
    unsigned char digest[QUILLMAR_SHA256_SIZE];
    quillmar_document_sha256(quillmar_find(archive, "/abc"), digest);
    EXPECT_EQ(hex(digest), VECTORS[1].digest);
    quillmar_document_sha256(quillmar_find(archive, "/empty"), digest);
    EXPECT_EQ(hex(digest), VECTORS[0].digest);
    quillmar_close(archive);
}

} // namespace
