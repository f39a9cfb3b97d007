// The C++ interface: ownership, iteration, lookups and failures, over the
// same archives as the C interface.

#include <gtest/gtest.h>

#include <quillmar/archive.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "support/archive_bytes.h"
#include "support/temp_tree.h"

namespace {

// The archive is move-only, and its moves cannot throw, so the vector of archives in the reading
// test moves its elements when it grows instead of trying to copy them.
static_assert(!std::is_copy_constructible_v<quillmar::archive> && !std::is_copy_assignable_v<quillmar::archive>);
static_assert(std::is_nothrow_move_constructible_v<quillmar::archive> &&
              std::is_nothrow_move_assignable_v<quillmar::archive>);

// The expected lowercase hex digest of the three bytes "abc", the content of every document it is
// compared with.
const char* const ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Two lowercase hex digits per byte; pair has room for both digits and the terminator.
std::string hex(const quillmar::sha256_digest& digest)
{
    std::string text;
    for (unsigned char byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

TEST(archive_hpp, IteratesFindsAndDescribesDocumentsAsTheCInterfaceDoes)
{
    temp_dir temp;
    const std::string file = temp / "site.bin";
    // The non-archive bytes in front check that the archive is found at the file's end.
    // /INDEX.HTML is stored as "unknown", so type() takes it from the extension, case ignored.
    // /empty has no dot at all and falls back to application/octet-stream.
    write_file(file, "a program's bytes" + archive_bytes({{"/INDEX.HTML", "unknown", "abc"},
                                                          {"/css/a.css", "text/css", "body{}"},
                                                          {"/empty", "unknown", ""}}));
    quillmar::archive site = quillmar::archive::open(file);
    ASSERT_EQ(site.size(), 3u);
    std::vector<std::string> seen;
    for (quillmar::document document : site) {
        seen.push_back(std::string(document.path()) + " " + std::string(document.stored_type()) + " " +
                       std::string(document.type()) + " " +
                       std::string(reinterpret_cast<const char*>(document.data()), document.size()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/INDEX.HTML unknown text/html abc", "/css/a.css text/css text/css body{}",
                                              "/empty unknown application/octet-stream "}));

    // Iterating hands out references to documents the archive holds, the
    // same ones on every pass, in header order.
    static_assert(std::is_same_v<decltype(*site.begin()), const quillmar::document&>);
    std::vector<const quillmar::document*> held;
    uint32_t index = 0;
    for (auto& document : site) {
        EXPECT_EQ(document.get(), quillmar_document_at(site.get(), index++));
        held.push_back(&document);
    }
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(&*site.begin(), held.front());
    EXPECT_EQ(site.begin()->path(), "/INDEX.HTML");

    // Only the view's 11 characters are looked up, so the text after them does not spoil the
    // match.
    std::optional<quillmar::document> page = site.find(std::string_view("/INDEX.HTML and more", 11));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->get(), quillmar_find(site.get(), "/INDEX.HTML"));
    EXPECT_EQ(hex(page->sha256()), ABC_SHA256);
    // Lookups are case-sensitive, unlike the type fallback.
    EXPECT_FALSE(site.find("/index.html").has_value());
    // This 8-byte view contains a NUL, so it is not the same as "/empty".
    EXPECT_FALSE(site.find(std::string_view("/empty\0x", 8)).has_value());
    // 61 characters, more than the fifty that fill a stored path.
    EXPECT_FALSE(site.find("/" + std::string(60, 'p')).has_value());
    EXPECT_FALSE(site.find("").has_value());

    // The documents move with the archive; the one left behind is empty and
    // closes nothing twice.
    quillmar::archive moved = std::move(site);
    // The moved-from archive reports no documents and an empty range.
    EXPECT_EQ(site.size(), 0u);
    EXPECT_EQ(site.begin(), site.end());
    // A handle taken before the move still refers to the same document afterwards.
    EXPECT_EQ(moved.find("/INDEX.HTML")->get(), page->get());
    EXPECT_EQ(&*moved.begin(), held.front());
    quillmar::archive other = quillmar::archive::open(file);
    // Move-assigning over an archive that is open replaces it with the moved one.
    other = std::move(moved);
    EXPECT_EQ(other.size(), 3u);
}

TEST(archive_hpp, ReadsWithoutAMapFromAPathADescriptorOrAReader)
{
    temp_dir temp;
    const std::string file = temp / "site.bin";
    const std::string bytes = "a program's bytes" + archive_bytes({{"/index.html", "text/html", "abc"},
                                                                     {"/big", "unknown", pattern(100000)}});
    write_file(file, bytes);
    int descriptor = open(file.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    // The reader hands over min(size, bytes left) from position, and 0 past the end. Clamping
    // position before the memcpy keeps the source pointer inside the string.
    struct held {
        std::string bytes;
    } in_memory{bytes};
    quillmar_reader reader{&in_memory, bytes.size(),
                           [](void* context, uint64_t position, void* buffer, size_t size, char*, size_t) -> int64_t {
                               const std::string& all = static_cast<held*>(context)->bytes;
                               size_t got = position < all.size() ? std::min(size, all.size() - position) : 0;
                               std::memcpy(buffer, all.data() + std::min<uint64_t>(position, all.size()), got);
                               return static_cast<int64_t>(got);
                           }};
    std::vector<quillmar::archive> sites;
    sites.push_back(quillmar::archive::open_unmapped(file));
    sites.push_back(quillmar::archive::open_descriptor(descriptor, "site.bin"));
    sites.push_back(quillmar::archive::open_reader(reader));
    // The caller's descriptor is closed before any read, and the archive opened from it must still
    // read.
    close(descriptor);
    for (const quillmar::archive& site : sites) {
        std::optional<quillmar::document> page = site.find("/index.html");
        ASSERT_TRUE(page.has_value());
        // None of these three is mapped, so data() is null and every byte comes through read.
        EXPECT_EQ(page->data(), nullptr);
        // position() counts from the start of the file, the program prefix included.
        EXPECT_EQ(bytes.substr(page->position(), 3), "abc");
        char buffer[8];
        // From offset 1 with an 8-byte buffer, only 2 bytes are left in "abc", so the read stops
        // at the document's end.
        EXPECT_EQ(page->read(1, buffer, sizeof buffer), 2u);
        EXPECT_EQ(std::string(buffer, 2), "bc");
        EXPECT_EQ(hex(page->read_sha256()), ABC_SHA256);
        std::optional<quillmar::document> big = site.find("/big");
        std::string read(big->size(), '\0');
        EXPECT_EQ(big->read(0, read.data(), read.size()), read.size());
        EXPECT_EQ(read, pattern(100000));
    }

    // Cut short: a read throws with the library's reason.
    std::filesystem::resize_file(file, 40);
    try {
        std::string read(100000, '\0');
        sites[0].find("/big")->read(0, read.data(), read.size());
        ADD_FAILURE() << "read";
    } catch (const quillmar::error& failure) {
        EXPECT_EQ(failure.status(), QUILLMAR_CANNOT_OPEN);
        EXPECT_NE(std::string(failure.what()).find(": document 1 (/big): cannot read the file at position"),
                  std::string::npos)
            << failure.what();
    }
}

TEST(archive_hpp, FailuresCarryTheStatusAndTheLibrarysReason)
{
    temp_dir temp;
    std::string damaged = archive_bytes({{"/a", "unknown", "a"}});
    // The count field at offset 0 says 9 documents while only one header follows.
    put_le32_at(damaged, 0, 9); // document_count that does not fit
    write_file(temp / "damaged", damaged);
    write_file(temp / "plain", "no archive here, only words");
    struct row {
        std::string path;
        quillmar_status status;
    };
    for (const row& case_ : std::vector<row>{{temp / "missing", QUILLMAR_CANNOT_OPEN},
                                             {temp.path(), QUILLMAR_CANNOT_OPEN},
                                             {temp / "plain", QUILLMAR_NO_ARCHIVE},
                                             {temp / "damaged", QUILLMAR_DAMAGED}}) {
        SCOPED_TRACE(case_.path);
        char reason[QUILLMAR_ERROR_SIZE] = "";
        // The C interface gives the reason that the C++ exception must carry word for word.
        EXPECT_EQ(quillmar_open(case_.path.c_str(), reason, sizeof reason), nullptr);
        try {
            quillmar::archive::open(case_.path);
            ADD_FAILURE() << "opened";
        } catch (const quillmar::error& failure) {
            EXPECT_EQ(failure.status(), case_.status);
            EXPECT_STREQ(failure.what(), reason);
        }
    }
}

} // namespace
