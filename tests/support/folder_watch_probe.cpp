// The Windows build's folder watcher, run under Wine by
// scripts/test-windows.sh in an empty folder: each change made here must be
// reported by the next take, as the watcher promises on Windows. Prints
// "folder watch: all N checks hold", or each check that does not.

#include "folder_watch.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using kind = folder_change_kind;

// Counted over every check; main exits 1 when any check fails.
int checks = 0;
int failures = 0;

std::string shown(const std::vector<folder_change>& changes)
{
    // Indexed by the integer value of each change's kind; output reads like "{created index.html,
    // written site.css}".
    static const char* const NAMES[] = {"written", "created", "removed", "renamed", "folder_added", "folder_removed"};
    std::string text;
    for (const folder_change& change : changes) {
        text += std::string(text.empty() ? "" : ", ") + NAMES[static_cast<int>(change.kind)] + " " + change.path;
    }
    return "{" + text + "}";
}

void check(const char* what, bool holds, const std::string& detail = {})
{
    // Every check is counted, but only a failure is printed, along with its detail.
    ++checks;
    if (!holds) {
        ++failures;
        std::cout << "does not hold: " << what << " " << detail << "\n";
    }
}

void expect_changes(const char* what, folder_watch& watch, const std::vector<folder_change>& expected)
{
    // One take per call, so the comparison covers every change since the previous take, in the
    // reported order.
    folder_report report = watch.take();
    check(what, report.changes == expected, "got " + shown(report.changes) + ", not " + shown(expected));
}

void write(const fs::path& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary);
    file << content;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: folder-watch-probe EMPTY-FOLDER\n";
        return 2;
    }
    const fs::path root = argv[1];
    std::string error;
    std::unique_ptr<folder_watch> watch = folder_watch::open(argv[1], &error);
    if (watch == nullptr) {
        std::cout << error << "\n";
        return 1;
    }

    write(root / "index.html", "home");
    // A file written for the first time is reported once, as created, not also as written.
    expect_changes("a new file", *watch, {{kind::created, "index.html", {}}});
    write(root / "index.html", "home, again");
    expect_changes("a write", *watch, {{kind::written, "index.html", {}}});
    fs::create_directories(root / "new/deep");
    write(root / "new/deep/page.html", "page");
    expect_changes("a new nested folder with a file", *watch,
                   {{kind::folder_added, "new", {}},
                    {kind::folder_added, "new/deep", {}},
                    {kind::created, "new/deep/page.html", {}}});
    fs::rename(root / "index.html", root / "home.html");
    // A rename comes as two changes: the old name removed, then the new one created.
    expect_changes("a rename", *watch, {{kind::removed, "index.html", {}}, {kind::created, "home.html", {}}});
    fs::remove_all(root / "new");
    // A removed tree is reported from the deepest entry up: the file, then the inner folder, then
    // the outer one.
    expect_changes("a folder removed", *watch,
                   {{kind::removed, "new/deep/page.html", {}},
                    {kind::folder_removed, "new/deep", {}},
                    {kind::folder_removed, "new", {}}});

    {
        std::ofstream slow(root / "slow.html", std::ios::binary);
        slow << "first piece" << std::flush;
        // Taken while the stream is still open, after one flushed piece; the file is closed at the
        // end of this block.
        folder_report during = watch->take();
        check("a file held open is not settled", during.changes.empty(), shown(during.changes));
        check("a file held open is being written",
              during.being_written == std::vector<std::string>{"slow.html"});
        slow << ", second piece" << std::flush;
    }
    folder_report closed = watch->take();
    check("a file settles when closed", closed.changes == std::vector<folder_change>{{kind::created, "slow.html", {}}},
          shown(closed.changes));
    check("a closed file is no longer being written", closed.being_written.empty());

    write(root / "site.css", "p {}");
    // Only site.css changed since the previous take.
    check("a stylesheet only", watch->take().only_stylesheets);

    // The generation from a fresh take is the baseline that the waiting thread must see exceeded;
    // 60000 bounds the wait if nothing is reported.
    uint64_t seen = watch->take().generation;
    folder_wait_result woken;
    std::thread waiter([&] { woken = watch->wait_for_change(seen, 60000); });
    write(root / "home.html", "home, a third time");
    waiter.join();
    // woken is read only after join, so the thread's write is visible here.
    check("the waiting thread wakes on a change", woken.generation > seen && !woken.stopped);

    seen = watch->take().generation;
    std::thread stopped([&] { woken = watch->wait_for_change(seen, 60000); });
    // stop_waiting must wake the thread even though nothing in the folder changed.
    watch->stop_waiting();
    stopped.join();
    check("the waiting thread wakes for shutdown", woken.stopped);

    // The summary line is printed only when no check failed.
    if (failures > 0) {
        return 1;
    }
    std::cout << "folder watch: all " << checks << " checks hold\n";
    return 0;
}
