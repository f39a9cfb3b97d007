// The folder watcher on a real tree: each change made through the file
// system has been queued by the time its call returns, so one take after it
// must see it; nothing here waits on a clock.

#include "folder_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace fs = std::filesystem;

// How GoogleTest shows a change.
void PrintTo(const folder_change& change, std::ostream* out)
{
    // The kind's integer value indexes this table directly.
    static const char* const NAMES[] = {"written", "created", "removed", "renamed", "folder_added", "folder_removed"};
    *out << NAMES[static_cast<int>(change.kind)] << " " << change.path;
    // Only renames carry an old path here; every other expected change leaves from empty.
    if (!change.from.empty()) {
        *out << " from " << change.from;
    }
}

namespace {

using kind = folder_change_kind;

// A guard against hanging only: a wait that should end at once.
constexpr int GUARD_MS = 60000;

// Each test gets a new site tree, an unwatched folder beside it as the other end of moves and
// links, and a watch opened once the tree already exists.
class watched_folder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // site.css is here for the stylesheet test, and docs/deep for the tests that rename and
        // move folders.
        make_tree(site.path(), {{"index.html", "<p>home</p>"},
                                {"site.css", "p {}"},
                                {"docs/a.html", "a"},
                                {"docs/deep/b.html", "b"}});
        std::string error;
        watch = folder_watch::open(site.path(), &error);
        // A fatal failure in SetUp skips the test body, so no test runs with a null watch.
        ASSERT_NE(watch, nullptr) << error;
    }

    temp_dir site;
    // Never watched: it is where files go when moved out, where they come from when moved in, and
    // what the links point at.
    temp_dir outside;
    std::unique_ptr<folder_watch> watch;
};

// One row: a name for the trace, the file-system calls to make, and the exact ordered list of
// changes that one take must return.
struct change_case {
    const char* name;
    std::function<void(const temp_dir& site, const temp_dir& outside)> change;
    std::vector<folder_change> expected;
};

TEST_F(watched_folder, reports_each_change_at_the_next_take)
{
    // Moves across the root become plain removals or creations. A rename inside the tree is one
    // change carrying both paths. New folders come before what they hold, removed contents before
    // their folder. A link to a folder outside counts as a created entry, not an added folder.
    const std::vector<change_case> cases = {
        {"a write and close", [](auto& s, auto&) { write_file(s / "index.html", "<p>new</p>"); },
         {{kind::written, "index.html", {}}}},
        {"a new file", [](auto& s, auto&) { write_file(s / "new.html", "x"); }, {{kind::created, "new.html", {}}}},
        {"an empty new file", [](auto& s, auto&) { write_file(s / "empty.html", ""); },
         {{kind::created, "empty.html", {}}}},
        {"a removal", [](auto& s, auto&) { fs::remove(s / "index.html"); }, {{kind::removed, "index.html", {}}}},
        {"a rename of a file", [](auto& s, auto&) { fs::rename(s / "index.html", s / "docs/home.html"); },
         {{kind::renamed, "docs/home.html", "index.html"}}},
        {"a rename of a folder", [](auto& s, auto&) { fs::rename(s / "docs", s / "guide"); },
         {{kind::renamed, "guide", "docs"}}},
        {"a new nested folder with a file made at once",
         [](auto& s, auto&) {
             // Both folders and the file are made before any take. The test still expects all
             // three to be reported, parent first, so the new folders must be found by a scan and
             // not only through their own events.
             fs::create_directories(s / "new/deep");
             write_file(s / "new/deep/page.html", "p");
         },
         {{kind::folder_added, "new", {}},
          {kind::folder_added, "new/deep", {}},
          {kind::created, "new/deep/page.html", {}}}},
        {"a folder removed with what it holds", [](auto& s, auto&) { fs::remove_all(s / "docs/deep"); },
         {{kind::removed, "docs/deep/b.html", {}}, {kind::folder_removed, "docs/deep", {}}}},
        {"a file moved out", [](auto& s, auto& o) { fs::rename(s / "index.html", o / "index.html"); },
         {{kind::removed, "index.html", {}}}},
        {"a folder moved out", [](auto& s, auto& o) { fs::rename(s / "docs", o / "docs"); },
         {{kind::folder_removed, "docs", {}}}},
        {"a file moved in", [](auto& s, auto& o) {
             // The file is made outside and then renamed in, so inside the tree it only arrives
             // and must be reported as created, never as written.
             write_file(o / "in.html", "i");
             fs::rename(o / "in.html", s / "in.html");
         },
         {{kind::created, "in.html", {}}}},
        {"a folder moved in with a file",
         [](auto& s, auto& o) {
             // The folder arrives already holding a file, and that file is expected to be reported
             // as created beneath it.
             make_tree(o.path(), {{"blog/post.html", "p"}});
             fs::rename(o / "blog", s / "blog");
         },
         {{kind::folder_added, "blog", {}}, {kind::created, "blog/post.html", {}}}},
        {"a file moved out and a new one in its place",
         [](auto& s, auto& o) {
             // The removal and the new file under the same name stay two changes, in this order,
             // and are not merged into one write.
             fs::rename(s / "index.html", o / "old.html");
             write_file(s / "index.html", "again");
         },
         {{kind::removed, "index.html", {}}, {kind::created, "index.html", {}}}},
        {"a hard link, never opened for writing",
         [](auto& s, auto&) { fs::create_hard_link(s / "index.html", s / "again.html"); },
         {{kind::created, "again.html", {}}}},
        {"a link made to a folder outside", [](auto& s, auto& o) { fs::create_directory_symlink(o.path(), s / "out"); },
         {{kind::created, "out", {}}}},
    };
    for (const change_case& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh tree per row, so each row's changes are all there is.
        temp_dir tree;
        temp_dir elsewhere;
        // Unlike the fixture's tree there is no site.css, since no row here depends on it.
        make_tree(tree.path(), {{"index.html", "h"}, {"docs/a.html", "a"}, {"docs/deep/b.html", "b"}});
        std::string error;
        // Opened only after the tree exists, so none of the files made by make_tree count as
        // changes.
        auto fresh = folder_watch::open(tree.path(), &error);
        ASSERT_NE(fresh, nullptr) << error;
        row.change(tree, elsewhere);
        folder_report report = fresh->take();
        EXPECT_EQ(report.changes, row.expected);
        // A fresh watch counts settled changes from zero, so after one take the generation equals
        // the row's count. For example, the nested-folder row gives 3.
        EXPECT_EQ(report.generation, row.expected.size());
        EXPECT_FALSE(report.everything_may_have_changed);
        EXPECT_TRUE(report.being_written.empty());
        // take drains what it returns, so a second take straight after finds nothing.
        EXPECT_TRUE(fresh->take().changes.empty());
    }
}

// The watches follow a folder's new name, and a folder found by a scan is
// watched too; a folder behind a link is not.
TEST_F(watched_folder, later_changes_come_under_the_paths_of_the_moment)
{
    // All three changes are drained by the take below. The later writes then show whether the
    // watch follows the renamed folder, covers the folders it found by scanning, and ignores the
    // linked folder outside.
    fs::rename(site / "docs", site / "guide");
    fs::create_directories(site / "new/deep");
    fs::create_directory_symlink(outside.path(), site / "out");
    watch->take();
    write_file(site / "guide/deep/b.html", "changed");
    write_file(site / "new/deep/page.html", "p");
    // This file lies behind the link out, which is not followed, so nothing is expected for it.
    write_file(outside / "unseen.html", "u");
    // The folder that was first docs/deep, then guide/deep, moves again. It is reported as one
    // rename, and the file written inside it afterwards comes under its newest path.
    fs::rename(site / "guide/deep", site / "new/deep/moved");
    write_file(site / "new/deep/moved/c.html", "c");
    EXPECT_EQ(watch->take().changes,
              (std::vector<folder_change>{{kind::written, "guide/deep/b.html", {}},
                                          {kind::created, "new/deep/page.html", {}},
                                          {kind::renamed, "new/deep/moved", "guide/deep"},
                                          {kind::created, "new/deep/moved/c.html", {}}}));
}

// The linker follows a link that leads inside the folder, so a change
// behind one is reported under the link's path too; one that leads outside
// or back to a folder it lies in is not followed. Each step builds on the
// one before.
TEST_F(watched_folder, changes_behind_links_inside_are_reported_through_them)
{
    temp_dir linked;
    make_tree(linked.path(), {{"index.html", "h"}, {"docs/a.html", "a"}});
    // The link targets are relative. home.html and alias resolve inside the tree. docs/up points
    // back to the root, which holds it, and out points at the outside folder, so neither of those
    // two is followed.
    fs::create_symlink("index.html", linked / "home.html");
    fs::create_directory_symlink("docs", linked / "alias");
    fs::create_directory_symlink("..", linked / "docs/up");
    fs::create_directory_symlink(outside.path(), linked / "out");
    std::string error;
    // This local watch hides the fixture's member and watches the linked tree, not site.
    auto watch = folder_watch::open(linked.path(), &error);
    ASSERT_NE(watch, nullptr) << error;
    // The steps share one tree and one watch and depend on each other. For example, the removal
    // and re-creation of index.html act on the file written in the first step. Each change is
    // listed under its real path first, then under each link that leads to it.
    const std::vector<change_case> steps = {
        {"a write behind a link to a file", [](auto& s, auto&) { write_file(s / "index.html", "new"); },
         {{kind::written, "index.html", {}}, {kind::written, "home.html", {}}}},
        {"a write behind a link to a folder", [](auto& s, auto&) { write_file(s / "docs/a.html", "new"); },
         {{kind::written, "docs/a.html", {}}, {kind::written, "alias/a.html", {}}}},
        {"a rename behind a link", [](auto& s, auto&) { fs::rename(s / "docs/a.html", s / "docs/c.html"); },
         {{kind::renamed, "docs/c.html", "docs/a.html"}, {kind::renamed, "alias/c.html", "alias/a.html"}}},
        {"a link's file removed", [](auto& s, auto&) { fs::remove(s / "index.html"); },
         {{kind::removed, "index.html", {}}, {kind::removed, "home.html", {}}}},
        {"a link's file made again", [](auto& s, auto&) { write_file(s / "index.html", "again"); },
         {{kind::created, "index.html", {}}, {kind::created, "home.html", {}}}},
        {"a new link", [](auto& s, auto&) { fs::create_directory_symlink("docs", s / "more"); },
         {{kind::created, "more", {}}}},
        {"a new file behind two links", [](auto& s, auto&) { write_file(s / "docs/b.html", "b"); },
         {{kind::created, "docs/b.html", {}},
          {kind::created, "alias/b.html", {}},
          {kind::created, "more/b.html", {}}}},
        {"a write outside", [](auto&, auto& o) { write_file(o / "x.html", "x"); }, {}},
    };
    // Every step is run and then taken before the next one, so each take holds only that step's
    // changes.
    for (const change_case& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(linked, outside);
        EXPECT_EQ(watch->take().changes, step.expected);
    }
}

TEST_F(watched_folder, a_file_written_in_pieces_settles_when_closed)
{
    // The first file already exists, so closing it gives a write; docs/new.html does not, so
    // closing it gives a creation.
    for (const char* name : {"index.html", "docs/new.html"}) {
        SCOPED_TRACE(name);
        bool is_new = !file_exists(site / name);
        // Raw open and write calls keep the file open across the takes, which write_file would
        // not.
        int file = ::open((site / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, "<p>", 3), 3);
        // While the file is open, its path is listed as being written, and no change is reported
        // for it yet.
        folder_report during = watch->take();
        EXPECT_TRUE(during.changes.empty());
        EXPECT_EQ(during.being_written, std::vector<std::string>{name});
        ASSERT_EQ(write(file, "done</p>", 8), 8);
        // A further write while the file is still open settles nothing either.
        EXPECT_TRUE(watch->take().changes.empty());
        ASSERT_EQ(close(file), 0);
        // Closing settles all the writes into one change.
        folder_report after = watch->take();
        EXPECT_EQ(after.changes, (std::vector<folder_change>{{is_new ? kind::created : kind::written, name, {}}}));
        EXPECT_TRUE(after.being_written.empty());
    }
}

TEST_F(watched_folder, says_whether_only_stylesheets_changed)
{
    struct stylesheet_case {
        const char* name;
        std::function<void(const temp_dir& site)> change;
        bool only_stylesheets;
    };
    // The .css test ignores case and looks only at files. A rename counts if its new name is a
    // stylesheet. A file named just .css, or an empty change, does not count.
    const std::vector<stylesheet_case> cases = {
        {"nothing", [](auto&) {}, false},
        {"a stylesheet", [](auto& s) { write_file(s / "site.css", "a {}"); }, true},
        {"a stylesheet in capitals, made new", [](auto& s) { write_file(s / "docs/PRINT.CSS", "a {}"); }, true},
        {"a stylesheet renamed", [](auto& s) { fs::rename(s / "site.css", s / "docs/site.css"); }, true},
        {"a stylesheet renamed to a page", [](auto& s) { fs::rename(s / "site.css", s / "site.html"); }, false},
        {"a stylesheet and a page",
         [](auto& s) {
             write_file(s / "site.css", "a {}");
             write_file(s / "index.html", "i");
         },
         false},
        {"a folder named like a stylesheet", [](auto& s) { fs::create_directory(s / "theme.css"); }, false},
        {"a file named .css", [](auto& s) { write_file(s / ".css", ""); }, false},
    };
    for (const stylesheet_case& row : cases) {
        SCOPED_TRACE(row.name);
        // This take drains anything left over and gives the generation from before the row's
        // change.
        uint64_t before = watch->take().generation;
        row.change(site);
        EXPECT_EQ(watch->take().only_stylesheets, row.only_stylesheets);
        // Even after the take above has drained the changes, the wait still reports them since
        // before. With a timeout of 0 it does not block.
        folder_wait_result waited = watch->wait_for_change(before, 0);
        EXPECT_EQ(waited.only_stylesheets, row.only_stylesheets);
        // Undo, so each row starts from the same tree.
        fs::remove_all(site.path());
        make_tree(site.path(), {{"index.html", "<p>home</p>"}, {"site.css", "p {}"}, {"docs/a.html", "a"}});
        std::string error;
        watch = folder_watch::open(site.path(), &error);
        ASSERT_NE(watch, nullptr) << error;
    }
}

TEST_F(watched_folder, the_waiting_thread_wakes_on_a_change_taken_elsewhere)
{
    uint64_t seen = watch->take().generation;
    folder_wait_result result;
    // This may block for up to the guard time, and the main thread must wake it.
    std::thread waiter([&] { result = watch->wait_for_change(seen, GUARD_MS); });
    write_file(site / "site.css", "b {}");
    // A request's take may drain the event before the waiter sees it.
    watch->take();
    waiter.join();
    // The waiter compares generations and does not look at the queue, so it wakes even though the
    // main thread took the event first.
    EXPECT_GT(result.generation, seen);
    EXPECT_TRUE(result.only_stylesheets);
    EXPECT_FALSE(result.stopped);
}

TEST_F(watched_folder, the_waiting_thread_wakes_for_shutdown)
{
    uint64_t seen = watch->take().generation;
    folder_wait_result result;
    std::thread waiter([&] { result = watch->wait_for_change(seen, GUARD_MS); });
    // Wakes the waiter without any change being made.
    watch->stop_waiting();
    waiter.join();
    EXPECT_TRUE(result.stopped);
    // No change happened, so the generation the waiter gets back is still the one it was given.
    EXPECT_EQ(result.generation, seen);
    // Stopping lasts: a later wait comes back stopped at once, despite the long timeout.
    EXPECT_TRUE(watch->wait_for_change(seen, GUARD_MS).stopped);
}

TEST_F(watched_folder, a_wait_with_no_change_ends_at_its_timeout)
{
    // Waits 1 ms on a watch that has seen no change since it opened.
    folder_wait_result result = watch->wait_for_change(watch->take().generation, 1);
    EXPECT_FALSE(result.stopped);
    // The generation is still 0, and stopped stays false, which sets a timeout apart from a
    // shutdown.
    EXPECT_EQ(result.generation, 0u);
}

TEST_F(watched_folder, cannot_watch_what_is_not_a_folder)
{
    // This local temp_dir hides the fixture's site and is never watched.
    temp_dir site;
    write_file(site / "file", "f");
    for (const std::string& path : {site / "file", site / "missing"}) {
        std::string error;
        EXPECT_EQ(folder_watch::open(path, &error), nullptr);
        // rfind with position 0 tests for a prefix: the message begins with the path and is
        // followed by a reason.
        EXPECT_EQ(error.rfind("cannot watch folder " + path + ": ", 0), 0u) << error;
    }
}

// More events than the kernel queues: the report says so, and the watch
// goes on with the tree as it is now.
TEST_F(watched_folder, lost_events_say_everything_may_have_changed)
{
    // The inotify queue limit sets how many files must be made to overflow it.
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (!(limit_file >> limit) || limit > 100000) {
        GTEST_SKIP() << "the kernel queues too many events to overflow cheaply";
    }
    fs::create_directory(site / "many");
    watch->take();
    // Each empty file made is a creation and a close.
    for (long i = 0; i < limit / 2 + 16; ++i) {
        int file = ::open((site / "many/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(file, 0);
        close(file);
    }
    // Made while events are still being lost. The write into it after the take is still reported,
    // so the watch must pick up folders that appeared while it was blind.
    fs::create_directory(site / "many/later");
    folder_report lost = watch->take();
    EXPECT_TRUE(lost.everything_may_have_changed);
    // After lost events, no claim is made that only stylesheets changed.
    EXPECT_FALSE(lost.only_stylesheets);
    write_file(site / "many/later/page.html", "p");
    folder_report after = watch->take();
    // The overflow flag is cleared once taken, and reports go back to listing changes.
    EXPECT_FALSE(after.everything_may_have_changed);
    EXPECT_EQ(after.changes, (std::vector<folder_change>{{kind::created, "many/later/page.html", {}}}));
}

TEST_F(watched_folder, removing_the_folder_itself_says_everything_may_have_changed)
{
    // The root is moved out from under the watch.
    fs::rename(site.path(), outside / "moved");
    EXPECT_TRUE(watch->take().everything_may_have_changed);
    // Unlike lost events, a lost root stays flagged on every take.
    EXPECT_TRUE(watch->take().everything_may_have_changed);
    // Moved back so that site's path exists again when the fixture ends.
    fs::rename(outside / "moved", site.path());
}

} // namespace

// What the Windows watcher reports from two listings of a tree.
TEST(compared_listings, report_what_differs)
{
    using folder_watch_detail::compare_snapshots;
    using folder_watch_detail::stamped_entry;
    // The bool marks a folder. Folders always get size 0, so only their time can differ.
    auto file = [](const char* path, uint64_t size, int64_t modified) {
        return stamped_entry{path, {false, size, modified}};
    };
    auto folder = [](const char* path, int64_t modified) { return stamped_entry{path, {true, 0, modified}}; };
    // Already in path order, the order the rows' listings are sorted into below.
    const std::vector<stamped_entry> tree = {file("a.html", 1, 10), folder("docs", 10), file("docs/b.html", 2, 10),
                                             folder("docs/deep", 10), file("docs/deep/c.html", 3, 10)};
    struct listing_case {
        const char* name;
        std::vector<stamped_entry> after;
        std::vector<folder_change> expected;
    };
    // A folder's time alone is no change. Removals list the deepest first. A type swap is a
    // removal followed by an addition. Because '-' sorts before '/', docs-1.html falls between
    // docs and docs/b.html, yet it is reported before docs/new.
    const std::vector<listing_case> cases = {
        {"the same", tree, {}},
        {"a new time, a new size; a folder's time is not a change",
         {file("a.html", 1, 11), folder("docs", 11), file("docs/b.html", 5, 10), folder("docs/deep", 10),
          file("docs/deep/c.html", 3, 10)},
         {{kind::written, "a.html", {}}, {kind::written, "docs/b.html", {}}}},
        {"a folder and what it held removed, deepest first",
         {file("a.html", 1, 10)},
         {{kind::removed, "docs/deep/c.html", {}},
          {kind::folder_removed, "docs/deep", {}},
          {kind::removed, "docs/b.html", {}},
          {kind::folder_removed, "docs", {}}}},
        {"a new folder before what it holds, beside a name that sorts between",
         {file("a.html", 1, 10), folder("docs", 10), file("docs/b.html", 2, 10), folder("docs/deep", 10),
          file("docs/deep/c.html", 3, 10), folder("docs/new", 12), file("docs/new/d.html", 1, 12),
          file("docs-1.html", 1, 12)},
         {{kind::created, "docs-1.html", {}}, {kind::folder_added, "docs/new", {}},
          {kind::created, "docs/new/d.html", {}}}},
        {"a file replaced by a folder",
         {folder("a.html", 12), file("a.html/x", 1, 12), folder("docs", 10), file("docs/b.html", 2, 10),
          folder("docs/deep", 10), file("docs/deep/c.html", 3, 10)},
         {{kind::removed, "a.html", {}}, {kind::folder_added, "a.html", {}}, {kind::created, "a.html/x", {}}}},
    };
    for (listing_case row : cases) {
        SCOPED_TRACE(row.name);
        // Sorted here, so each row can list its entries in whatever order reads best.
        std::sort(row.after.begin(), row.after.end(),
                  [](const stamped_entry& a, const stamped_entry& b) { return a.path < b.path; });
        EXPECT_EQ(compare_snapshots(tree, row.after), row.expected);
    }
}

// A watch that nobody takes from keeps no more than a report's worth of
// changes: past that, the report says to reread everything.
TEST(change_log, too_many_waiting_changes_become_everything)
{
    folder_watch_detail::change_log log;
    // The <= settles one more change than the cap allows.
    for (size_t i = 0; i <= folder_watch_detail::change_log::MAX_WAITING_CHANGES; ++i) {
        log.settle({kind::written, "page" + std::to_string(i) + ".html", {}});
    }
    folder_report full = log.take({}, false);
    // Past the cap, the list is dropped and replaced by the flag. The generation still counts
    // every settled change: the cap plus one.
    EXPECT_TRUE(full.changes.empty());
    EXPECT_TRUE(full.everything_may_have_changed);
    EXPECT_EQ(full.generation, folder_watch_detail::change_log::MAX_WAITING_CHANGES + 1);
    log.settle({kind::written, "site.css", {}});
    // After a full take, the log starts afresh and lists changes again, now with the stylesheet
    // flag set.
    folder_report next = log.take({}, false);
    EXPECT_EQ(next.changes, (std::vector<folder_change>{{kind::written, "site.css", {}}}));
    EXPECT_FALSE(next.everything_may_have_changed);
    EXPECT_TRUE(next.only_stylesheets);
}
