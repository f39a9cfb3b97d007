/*
 * Holds the logic both watchers share: a stylesheet test, change_log, and a snapshot comparer.
 * Watchers feed change_log through settle or lose_events under their own lock. take empties it and
 * remembers the generation it handed out, and since answers a waiting thread without taking
 * anything. only_stylesheets rests on last_other_generation_, the last generation reached by a
 * change that was not to stylesheets only.
 */
#include "folder_watch.h"

#include <cctype>
#include <utility>

namespace folder_watch_detail {

bool is_stylesheet(const std::string& path)
{
    static const char SUFFIX[] = ".css";
    constexpr size_t SUFFIX_LENGTH = sizeof SUFFIX - 1;
    // At least one character must come before the suffix and it must not be '/', so ".css" and
    // "a/.css" are rejected.
    if (path.size() <= SUFFIX_LENGTH || path[path.size() - SUFFIX_LENGTH - 1] == '/') {
        return false;
    }
    for (size_t i = 0; i < SUFFIX_LENGTH; ++i) {
        unsigned char c = static_cast<unsigned char>(path[path.size() - SUFFIX_LENGTH + i]);
        // The comparison ignores case, so "Site.CSS" matches.
        if (std::tolower(c) != SUFFIX[i]) {
            return false;
        }
    }
    return true;
}

namespace {

bool touches_stylesheets_only(const folder_change& change)
{
    switch (change.kind) {
    case folder_change_kind::folder_added:
    case folder_change_kind::folder_removed:
        return false;
    case folder_change_kind::renamed:
        // A rename counts only when both its old name and its new name are stylesheets.
        return is_stylesheet(change.path) && is_stylesheet(change.from);
    default:
        return is_stylesheet(change.path);
    }
}

} // namespace

void change_log::settle(folder_change change)
{
    // Every change moves the generation, even one dropped below, so waiters still wake.
    ++generation_;
    if (!touches_stylesheets_only(change)) {
        last_other_generation_ = generation_;
    }
    if (lost_) {
        return; // the whole folder is reread anyway
    }
    // On overflow the queued changes are dropped for a full reread. Later changes only bump the
    // generation until the next take.
    if (changes_.size() == MAX_WAITING_CHANGES) {
        changes_.clear();
        lost_ = true;
        return;
    }
    changes_.push_back(std::move(change));
}

void change_log::lose_events()
{
    ++generation_;
    // Lost events count as a change that was not to stylesheets, so a waiter never takes them as
    // stylesheet-only.
    last_other_generation_ = generation_;
    lost_ = true;
    changes_.clear();
}

folder_report change_log::take(std::vector<std::string> being_written, bool watches_missing)
{
    folder_report report;
    report.changes = std::move(changes_);
    // A moved-from vector's contents are unspecified, and clearing it leaves it empty.
    changes_.clear();
    report.generation = generation_;
    // The comparison is against the generation of the previous take, so this is false when nothing
    // settled since then.
    report.only_stylesheets = since(taken_generation_).only_stylesheets;
    report.everything_may_have_changed = lost_ || watches_missing;
    report.being_written = std::move(being_written);
    taken_generation_ = generation_;
    lost_ = false;
    return report;
}

folder_wait_result change_log::since(uint64_t seen_generation) const
{
    folder_wait_result result;
    result.generation = generation_;
    // Example: seen 5, generation 8 and last other change at 5 gives true; if the change at 7
    // touched another file, the result is false.
    result.only_stylesheets = generation_ > seen_generation && last_other_generation_ <= seen_generation;
    return result;
}

std::vector<folder_change> compare_snapshots(const std::vector<stamped_entry>& before,
                                             const std::vector<stamped_entry>& after)
{
    std::vector<folder_change> removals;
    std::vector<folder_change> others;
    auto removed = [&](const stamped_entry& entry) {
        removals.push_back({entry.stamp.folder ? folder_change_kind::folder_removed : folder_change_kind::removed,
                            entry.path, {}});
    };
    auto added = [&](const stamped_entry& entry) {
        others.push_back({entry.stamp.folder ? folder_change_kind::folder_added : folder_change_kind::created,
                          entry.path, {}});
    };
    size_t b = 0;
    size_t a = 0;
    // Walks both sorted lists in step, like a merge: a path only in before is removed, and a path
    // only in after is added.
    while (b < before.size() || a < after.size()) {
        if (a == after.size() || (b < before.size() && before[b].path < after[a].path)) {
            removed(before[b++]);
        } else if (b == before.size() || after[a].path < before[b].path) {
            added(after[a++]);
        } else {
            const entry_stamp& old_stamp = before[b].stamp;
            const entry_stamp& new_stamp = after[a].stamp;
            if (old_stamp.folder != new_stamp.folder) {
                // A file replaced by a folder of the same name, or the other way.
                removed(before[b]);
                added(after[a]);
            } else if (!new_stamp.folder && !(old_stamp == new_stamp)) {
                others.push_back({folder_change_kind::written, after[a].path, {}});
            }
            ++a;
            ++b;
        }
    }
    // Deepest first, as a tree is emptied before its folder goes.
    std::vector<folder_change> changes(removals.rbegin(), removals.rend());
    // Removals come before additions, so a file replaced by a folder of the same name is reported
    // gone before the folder appears.
    changes.insert(changes.end(), others.begin(), others.end());
    return changes;
}

} // namespace folder_watch_detail
