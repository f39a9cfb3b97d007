// The archive library on what the real quillmar-link writes: random trees
// linked onto a program, and the C++ example listing the site linked onto
// itself.

#include <gtest/gtest.h>

#include <quillmar/archive.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/run_linker.h"
#include "support/temp_tree.h"

namespace {

// Lets archive_ptr close the handle even when an ASSERT leaves the test early.
struct archive_closer {
    void operator()(quillmar_archive* archive) const { quillmar_close(archive); }
};
using archive_ptr = std::unique_ptr<quillmar_archive, archive_closer>;

// Copies size bytes from the document's data pointer; a size of 0 gives an empty string.
std::string data_of(const quillmar_document* document)
{
    return std::string(static_cast<const char*>(document->data), document->size);
}

// The digest the example prints for index.html, whose content is "abc".
const char* const ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A tree of random bytes in the sizes that meet page and buffer edges, in
// folders, with spaces in names; the same seed gives the same tree.
std::map<std::string, std::string> random_tree(unsigned seed)
{
    std::mt19937 random(seed);
    std::map<std::string, std::string> files;
    const std::vector<size_t> sizes = {0, 1, 1023, 1024, 70000};
    const std::vector<std::string> folders = {"", "css/", "a folder/", "a folder/deeper one/"};
    for (size_t i = 0; i < 12; ++i) {
        std::string bytes(sizes[random() % sizes.size()], '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        // Every third index gets "page " with a space, so i=0 gives "page 0" and i=1 gives
        // "file1". The index keeps each name distinct.
        std::string name = folders[random() % folders.size()] + (i % 3 == 0 ? "page " : "file") + std::to_string(i);
        // Keys start with "/" so they equal the http_path the archive reports, and the read map
        // can be compared with files directly.
        files["/" + name] = bytes;
    }
    return files;
}

TEST(archive, RoundTripsRandomTreesThroughTheLinker)
{
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        temp_dir temp;
        std::map<std::string, std::string> files = random_tree(seed);
        std::vector<tree_entry> entries;
        for (const auto& [path, bytes] : files) {
            entries.push_back({"site" + path, bytes});
        }
        make_tree(temp.path(), entries);
        const std::string target = temp / "target.bin";
        // A program comes first, and an earlier run's archive must not show.
        write_file(target, std::string(4097, 'P'));
        make_tree(temp / "earlier", {{"old.html", "old"}});
        // The site is linked after this earlier archive; the open must find only the later one,
        // which the absent /old.html checks below.
        link_tree(temp / "earlier", target);
        link_tree(temp / "site", target);

        char error[QUILLMAR_ERROR_SIZE] = "";
        archive_ptr archive(quillmar_open(target.c_str(), error, sizeof error));
        ASSERT_NE(archive, nullptr) << error;
        ASSERT_EQ(quillmar_count(archive.get()), files.size());
        std::map<std::string, std::string> read;
        for (uint32_t i = 0; i < quillmar_count(archive.get()); ++i) {
            const quillmar_document* document = quillmar_document_at(archive.get(), i);
            ASSERT_NE(document, nullptr);
            // None of the generated names has an extension, and each document's stored type is
            // "unknown".
            EXPECT_STREQ(document->content_type, "unknown");
            read[document->http_path] = data_of(document);
            EXPECT_EQ(quillmar_find(archive.get(), document->http_path), document);
        }
        EXPECT_EQ(read, files);
        // An index equal to the count is one past the end and yields nullptr.
        EXPECT_EQ(quillmar_document_at(archive.get(), quillmar_count(archive.get())), nullptr);
        EXPECT_EQ(quillmar_find(archive.get(), "/old.html"), nullptr);
        // A folder's path and the empty path are not documents.
        EXPECT_EQ(quillmar_find(archive.get(), "/css"), nullptr);
        EXPECT_EQ(quillmar_find(archive.get(), ""), nullptr);
    }
}

TEST(archive_hpp, ExampleListsTheSiteLinkedOntoItself)
{
    temp_dir temp;
    const std::string program = temp / "list-site";
    // The example is copied, so linking onto it leaves the built program unchanged.
    std::filesystem::copy_file(QUILLMAR_LIST_SITE, program);

    run_result bare = run(program, {});
    EXPECT_EQ(bare.exit_status, 2);
    // rfind with position 0 only matches at the start, so this checks a prefix of the message.
    EXPECT_EQ(bare.err.rfind("list-site: no site linked: " + program + ": no archive magic at the end", 0), 0u)
        << bare.err;

    make_tree(temp / "site", {{"index.html", "abc"}, {"img/LOGO.PNG", ""}});
    ASSERT_NO_FATAL_FAILURE(link_tree(temp / "site", program));
    run_result listed = run(program, {});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    // Lines are ordered by path, so "/img/LOGO.PNG" comes before "/index.html" ('m' sorts before
    // 'n'). The upper-case .PNG still lists as image/png.
    EXPECT_EQ(listed.out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 image/png /img/LOGO.PNG\n" +
                              std::string(ABC_SHA256) + " text/html /index.html\n");
}

} // namespace
