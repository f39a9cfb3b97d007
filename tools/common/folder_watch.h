#pragma once

// Watching a folder tree for changes, for serving a site from its folder
// while it is being edited.
//
// Paths are relative to the watched folder, '/'-separated, with no leading
// '/' ("css/site.css"). A change is reported once it is settled:
//
// - Linux (inotify): a file's new bytes are settled when a handle that
//   opened it for writing is closed (IN_CLOSE_WRITE), so a file written
//   slowly in pieces counts as unchanged until it is closed, and is listed
//   meanwhile in being_written. Two writers at once settle it at the first
//   close.
//   Renames inside the folder are reported as renames, of folders too; a
//   rename into the folder from outside is a creation, out of it a removal.
// - Windows: there is no event for "closed after writing". The watcher
//   compares the tree's names, sizes and last-write times with what it saw
//   before, at each take, and takes a changed file that some handle holds
//   open with write access (an open that denies writers then fails with a
//   sharing violation) as still being written. A writer that closes and
//   reopens the file between pieces is not seen: its file may be reported
//   settled between two pieces. Renames are a removal and a creation.
//
// Links: a symbolic link (a reparse point on Windows) is reported as an
// entry of its folder, created, removed or renamed; nothing is watched
// through it, so a change behind a link that leads outside the folder is
// never seen. On Linux, a change to a place inside the folder that a link
// leads to is reported under its own path and again under the link's (for
// "alias" -> "docs", a write to "docs/a.html" is also "alias/a.html"), as
// the linker follows such links; only one link deep, and not for a link
// back to a folder it lies in. On Windows only the place's own path is
// reported.
//
// When events were lost (the kernel's queue overflowed, a folder could not
// be watched because the limit of watches was reached, the folder itself was
// moved or removed, more changes came than a report holds), the report says everything_may_have_changed: the
// reader then rereads the whole folder. While some folder stays unwatched,
// or once the watched folder itself has moved or gone, every report says
// so; in the latter case only a new watch sees changes again.
//
// Thread safety: take, wait_for_change and stop_waiting may be called from
// several threads at once. take is meant for the threads that answer
// requests; wait_for_change for one background thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class folder_change_kind {
    written,        // a file's bytes changed (closed after writing)
    created,        // a file, link or other entry appeared
    removed,        // an entry that is not a folder went away
    renamed,        // an entry (a folder too) moved from `from` to `path`
    folder_added,   // a folder appeared; what it held is reported as created
    folder_removed, // a folder went away, with everything below it
};

struct folder_change {
    folder_change_kind kind = folder_change_kind::written;
    std::string path;
    std::string from; // renamed only: the old path
    bool operator==(const folder_change& other) const
    {
        return kind == other.kind && path == other.path && from == other.from;
    }
};

struct folder_report {
    // The settled changes since the previous take, oldest first.
    std::vector<folder_change> changes;
    // Grows by one with each settled change; starts at 0 when the watch opens.
    uint64_t generation = 0;
    // There were changes and every one touched stylesheets (".css") only.
    bool only_stylesheets = false;
    // Changes may have been missed: reread the whole folder.
    bool everything_may_have_changed = false;
    // The files not yet closed by their writer, sorted: on Linux those made
    // or written since their last close, on Windows those changed and held
    // open with write access. Their last settled state still holds.
    std::vector<std::string> being_written;
};

struct folder_wait_result {
    uint64_t generation = 0;       // the generation now
    bool only_stylesheets = false; // the changes after the one waited from touched stylesheets only
    bool stopped = false;          // stop_waiting was called
};

class folder_watch {
public:
    // Starts watching the folder at path (UTF-8), with every folder below it.
    // Null, with the reason in *error, when it cannot be watched.
    static std::unique_ptr<folder_watch> open(const std::string& path, std::string* error);
    virtual ~folder_watch() = default;

    // Takes in what happened up to now, without blocking, and hands over the
    // changes settled since the previous take.
    virtual folder_report take() = 0;

    // Waits until the generation is past seen_generation, for at most
    // timeout_ms milliseconds, or until stop_waiting. Changes seen here are
    // still handed over by the next take.
    virtual folder_wait_result wait_for_change(uint64_t seen_generation, int timeout_ms) = 0;

    // Makes the current wait and every later one return at once, for shutdown.
    virtual void stop_waiting() = 0;
};

// What the watchers on both systems share; not part of the interface above.
namespace folder_watch_detail {

// Whether a path names a stylesheet: ends in ".css", in any case.
bool is_stylesheet(const std::string& path);

// The settled changes, the generation and what the waiting thread needs,
// kept by each system's watcher under its own lock.
class change_log {
public:
    // Past this many changes not yet taken, they are dropped for
    // everything_may_have_changed, so a watch nobody takes from stays small.
    static constexpr size_t MAX_WAITING_CHANGES = 4096;

    void settle(folder_change change);
    // Events were lost: reported once, at the next take.
    void lose_events();
    folder_report take(std::vector<std::string> being_written, bool watches_missing);
    folder_wait_result since(uint64_t seen_generation) const;
    uint64_t generation() const { return generation_; }

private:
    std::vector<folder_change> changes_;
    uint64_t generation_ = 0;
    uint64_t taken_generation_ = 0;
    uint64_t last_other_generation_ = 0; // the last change that was not to a stylesheet
    bool lost_ = false;
};

// A snapshot of a tree for the watchers that compare: each path with its
// kind and stamps.
struct entry_stamp {
    bool folder = false;
    uint64_t size = 0;
    int64_t modified = 0; // in the system's own ticks
    bool operator==(const entry_stamp& other) const
    {
        return folder == other.folder && size == other.size && modified == other.modified;
    }
};
struct stamped_entry {
    std::string path;
    entry_stamp stamp;
};

// The changes from one snapshot to the next, both sorted by path: removals
// deepest first, then additions and writes in path order (a folder before
// what it holds).
std::vector<folder_change> compare_snapshots(const std::vector<stamped_entry>& before,
                                             const std::vector<stamped_entry>& after);

} // namespace folder_watch_detail
