// quillmar_open_folder on what a folder may hold besides documents, and on
// files that change under an open handle. (Its agreement with the linker's
// archive of the same folder is checked in tests/library, with the real
// linker.)

#include <gtest/gtest.h>

#include <quillmar/archive.h>
#include <quillmar/archive.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;

// Deleter for unique_ptr, so every handle is closed when a test ends, including after a failed
// ASSERT returns early.
struct archive_closer {
    void operator()(quillmar_archive* archive) const { quillmar_close(archive); }
};
using archive_ptr = std::unique_ptr<quillmar_archive, archive_closer>;

// Uses EXPECT rather than ASSERT, which gtest allows only in functions returning void; on failure
// the caller receives a null archive_ptr and checks it.
archive_ptr open_folder(const std::string& path)
{
    quillmar_archive* archive = nullptr;
    char error[QUILLMAR_ERROR_SIZE] = "";
    EXPECT_EQ(quillmar_open_folder(path.c_str(), &archive, error, sizeof error), QUILLMAR_OK) << error;
    return archive_ptr(archive);
}

std::vector<std::string> paths_of(const quillmar_archive* archive)
{
    std::vector<std::string> paths;
    // Paths come in the handle's index order, which the tests compare with a list sorted by path.
    for (uint32_t i = 0; i < quillmar_count(archive); ++i) {
        paths.push_back(quillmar_document_at(archive, i)->http_path);
    }
    return paths;
}

std::vector<std::string> problems_of(const quillmar_archive* archive)
{
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < quillmar_folder_problem_count(archive); ++i) {
        lines.push_back(quillmar_folder_problem(archive, i));
    }
    return lines;
}

// The document's bytes, or "error: " and the reason.
std::string read_document(const quillmar_archive* archive, const char* path)
{
    const quillmar_document* document = quillmar_find(archive, path);
    // "missing" and the "error: " prefix let a single string comparison cover all three outcomes.
    if (document == nullptr) {
        return "missing";
    }
    std::string bytes(document->size, '\0');
    char error[QUILLMAR_ERROR_SIZE] = "";
    // Asks for the whole document from offset 0. A negative result is a failure with the reason in
    // error; otherwise got is the count of bytes read, and the string is trimmed to it.
    int64_t got = quillmar_document_read(archive, document, 0, bytes.data(), bytes.size(), error, sizeof error);
    if (got < 0) {
        return std::string("error: ") + error;
    }
    bytes.resize(static_cast<size_t>(got));
    return bytes;
}

// Counts the opens of a file, FIFOs included, from the outside.
class open_watch {
public:
    // Watches with inotify for IN_OPEN, which is reported when anyone opens the path, so a FIFO is
    // watched without being opened. The descriptor is nonblocking, so opened() does not wait when
    // no event came.
    explicit open_watch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(fd_, 0);
        // Only opens after this watch is added are reported, so the watch must exist before the
        // step under test.
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0);
    }
    ~open_watch() { close(fd_); }
    bool opened() const
    {
        alignas(inotify_event) char events[4096];
        // read fails with EAGAIN when no event is queued, so any positive count means an open
        // happened; the read also drains the queued events that fit in the buffer.
        return read(fd_, events, sizeof events) > 0;
    }

private:
    int fd_;
};

// A path built from it, such as "/" + LONG_NAME + ".js", is 64 characters, past the 50 the linker
// accepts.
const std::string LONG_NAME(60, 'n');

// A link to a file inside the folder (also.html) is kept as a document of its own. Links that
// leave the folder, a link to a folder it lies in, a dangling link and a FIFO are left out, and
// overlong paths are kept but reported. Problems come one line per path, in path order.
TEST(folder_open, FollowsTheLinkersRulesAndLeavesOutWhatItMustNotRead)
{
    temp_dir temp;
    make_tree(temp.path(), {
                               {"secret.txt", "outside"},
                               {"site/index.html", "home"},
                               {"site/" + LONG_NAME + ".js", "long"},
                               {"site/" + LONG_NAME + ".js.gz", "long, compressed"},
                               {"site/sub/page.html", "page"},
                           });
    fs::create_symlink("index.html", temp / "site/also.html");
    fs::create_symlink("../secret.txt", temp / "site/leak.txt");
    fs::create_symlink("..", temp / "site/up");
    fs::create_symlink("..", temp / "site/sub/loop");
    fs::create_symlink("missing.html", temp / "site/dangling.html");
    ASSERT_EQ(mkfifo((temp / "site/pipe").c_str(), 0600), 0);
    open_watch fifo_opens(temp / "site/pipe");

    archive_ptr site = open_folder(temp / "site");
    ASSERT_NE(site, nullptr);
    // secret.txt lies beside the folder and must not appear, not even through leak.txt.
    EXPECT_EQ(paths_of(site.get()), (std::vector<std::string>{"/also.html", "/index.html", "/" + LONG_NAME + ".js",
                                                              "/" + LONG_NAME + ".js.gz", "/sub/page.html"}));
    EXPECT_EQ(problems_of(site.get()),
              (std::vector<std::string>{
                  "/dangling.html: cannot read: No such file or directory; left out, and quillmar-link refuses it",
                  "/leak.txt: a link that leads outside the folder; left out",
                  "/" + LONG_NAME + ".js: longer than 50 characters, which quillmar-link refuses",
                  "/" + LONG_NAME + ".js.gz: longer than 50 characters, which quillmar-link refuses",
                  "/pipe: not a regular file (a FIFO, socket or device); left out unopened, and quillmar-link "
                  "refuses it",
                  "/sub/loop: a link to a folder it lies in; left out, and quillmar-link refuses it",
                  "/up: a link that leads outside the folder; left out",
              }));
    // The kept link reads the bytes of its target, index.html.
    EXPECT_EQ(read_document(site.get(), "/also.html"), "home");
    EXPECT_STREQ(quillmar_document_at(site.get(), 1)->content_type, "text/html");
    EXPECT_EQ(quillmar_document_position(site.get(), quillmar_document_at(site.get(), 1)), 0u);

    // Paths past the archive's 50 characters still find their twins.
    quillmar_choice choice;
    // The gzip twin's path is 67 characters, yet the folder handle still pairs it with the
    // original; the size 16 is that of "long, compressed".
    quillmar_find_for(site.get(), ("/" + LONG_NAME + ".js").c_str(), "gzip", &choice);
    ASSERT_NE(choice.document, nullptr);
    EXPECT_STREQ(choice.coding, "gzip");
    EXPECT_EQ(choice.document->size, 16u);
    // Checked last, so an open of the FIFO at any point during the folder open or the lookups
    // would have been seen.
    EXPECT_FALSE(fifo_opens.opened());
}

// Each case opens the folder, reads the file once, changes it, and then expects the old handle's
// read to fail with a message naming the folder, document index 0 and its path. A new handle must
// show the new state, where "missing" means the document is gone.
TEST(folder_open, ReadsFailOnceAFileChangedAndAReopenSeesTheChange)
{
    struct change {
        const char* name;
        std::function<void(const std::string& file)> make;
        const char* after_reopen; // the document's bytes in a new handle
    };
    // A same-size rewrite changes only the content and the time, which is why the times are moved
    // a day back below.
    const std::vector<change> changes = {
        {"rewritten in place, same size", [](const std::string& file) { write_file(file, "HELLO"); }, "HELLO"},
        {"grown", [](const std::string& file) { write_file(file, "hello, world"); }, "hello, world"},
        {"cut short", [](const std::string& file) { fs::resize_file(file, 2); }, "he"},
        {"removed", [](const std::string& file) { fs::remove(file); }, "missing"},
        {"replaced by a rename",
         [](const std::string& file) {
             write_file(file + ".new", "howdy");
             fs::rename(file + ".new", file);
         },
         "howdy"},
        {"replaced by a FIFO",
         [](const std::string& file) {
             fs::remove(file);
             ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
         },
         "missing"},
        // The same name, size and time outside the folder is another file.
        {"its folder replaced by a link that leads outside",
         [](const std::string& file) {
             // With file at temp/site/sub/page.txt, folder is temp/site/sub and outside is
             // temp/outside, beside site.
             const fs::path folder = fs::path(file).parent_path();
             const fs::path outside = folder.parent_path().parent_path() / "outside";
             fs::create_directory(outside);
             fs::copy_file(file, outside / "page.txt");
             // Copying the time too makes the outside file match in name, size and time, so only
             // where it lies marks the change.
             fs::last_write_time(outside / "page.txt", fs::last_write_time(file));
             fs::remove_all(folder);
             // Now temp/site/sub is a link leading outside the folder, which a reopen leaves out,
             // so the document is missing.
             fs::create_directory_symlink(outside, folder);
         },
         "missing"},
    };
    for (const change& each : changes) {
        SCOPED_TRACE(each.name);
        temp_dir temp;
        make_tree(temp.path(), {{"site/sub/page.txt", "hello"}});
        const std::string file = temp / "site/sub/page.txt";
        // Times well in the past, so that a rewrite within the file
        // system's clock tick still shows.
        fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(24));

        archive_ptr site = open_folder(temp / "site");
        ASSERT_EQ(read_document(site.get(), "/sub/page.txt"), "hello");
        each.make(file);
        // Watched only after the change and only when the path became a FIFO. The read below must
        // not open it, since opening a FIFO for reading waits for a writer.
        std::unique_ptr<open_watch> fifo_opens;
        if (fs::is_fifo(file)) {
            fifo_opens = std::make_unique<open_watch>(file);
        }
        const std::string read = read_document(site.get(), "/sub/page.txt");
        // rfind with position 0 tests for a prefix, since the message may go on after the stated
        // reason.
        EXPECT_EQ(read.rfind("error: " + temp.path() +
                                 "/site: document 0 (/sub/page.txt): the file changed since the folder was opened",
                             0),
                  0u)
            << read;
        if (fifo_opens != nullptr) {
            EXPECT_FALSE(fifo_opens->opened());
        }
        // A fresh handle rescans the folder, so it sees the change the old handle refused.
        archive_ptr reopened = open_folder(temp / "site");
        EXPECT_EQ(read_document(reopened.get(), "/sub/page.txt"), each.after_reopen);
    }
}

TEST(folder_open, KeepsAFolderTooLargeToLinkAndSaysSo)
{
    // The linker stops at a 1024th document, and at any entry after its
    // 1023rd, an empty folder too; the handle keeps them all.
    const struct {
        const char* last;
        uint32_t count;
        const char* problem;
    } cases[] = {
        {"site/zz", 1024, "1024 documents, more than the 1023 quillmar-link links"},
        {"site/zz/", 1023, "an entry after 1023 documents, which quillmar-link refuses"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.last);
        temp_dir temp;
        std::vector<tree_entry> entries;
        // The names 10000 to 11022 all have five digits, so they sort in numeric order and before
        // zz, making each.last the 1024th entry.
        for (int i = 0; i < 1023; ++i) {
            entries.push_back({"site/" + std::to_string(10000 + i), ""});
        }
        // A trailing slash makes zz an empty folder rather than a file: it adds no document but
        // still counts as an entry past the 1023rd.
        entries.push_back({each.last, ""});
        make_tree(temp.path(), entries);
        archive_ptr site = open_folder(temp / "site");
        // The handle keeps every document even past the limit, and the single problem line says
        // so.
        EXPECT_EQ(quillmar_count(site.get()), each.count);
        EXPECT_EQ(problems_of(site.get()), std::vector<std::string>{each.problem});
    }
}

// Each failure sets archive to null and returns QUILLMAR_CANNOT_OPEN, with the path and then the
// reason in error; an empty path gives just the colon and the reason.
TEST(folder_open, RefusesWhatIsNoFolder)
{
    temp_dir temp;
    write_file(temp / "file", "x");
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {temp / "missing", temp / "missing: cannot open: No such file or directory"},
        {temp / "file", temp / "file: cannot open: Not a directory"},
        {"", ": cannot open: No such file or directory"},
    };
    for (const auto& each : cases) {
        quillmar_archive* archive = nullptr;
        char error[QUILLMAR_ERROR_SIZE] = "";
        EXPECT_EQ(quillmar_open_folder(each.path.c_str(), &archive, error, sizeof error), QUILLMAR_CANNOT_OPEN);
        EXPECT_EQ(archive, nullptr);
        EXPECT_EQ(error, each.reason);
    }
}

// The C++ handle throws quillmar::error where the C call returns a status, and read gives the
// count of bytes copied. A long name is still found, with one problem recorded for it.
TEST(folder_open, TheCppHandleOpensAFolderAndTellsItsProblems)
{
    temp_dir temp;
    make_tree(temp.path(), {{"site/" + LONG_NAME + ".html", "long"}});
    quillmar::archive site = quillmar::archive::open_folder(temp / "site");
    auto page = site.find("/" + LONG_NAME + ".html");
    ASSERT_TRUE(page);
    std::string bytes(page->size(), '\0');
    EXPECT_EQ(page->read(0, bytes.data(), bytes.size()), 4u);
    EXPECT_EQ(bytes, "long");
    EXPECT_EQ(site.folder_problems().size(), 1u);
    EXPECT_THROW(quillmar::archive::open_folder(temp / "none"), quillmar::error);
}

} // namespace
