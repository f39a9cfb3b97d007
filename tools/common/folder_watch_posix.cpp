#include "folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "monotonic_clock.h"

namespace {

using folder_watch_detail::change_log;

// What each folder's watch asks for. Links are not followed, and a name
// that is not (or no longer) a folder is not watched.
constexpr uint32_t FOLDER_EVENTS = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string joined(const std::string& folder, const char* name)
{
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

bool is_within(const std::string& path, const std::string& folder)
{
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

class inotify_watch final : public folder_watch {
public:
    inotify_watch(std::string root, int events, int wake) : root_(std::move(root)), events_(events), wake_(wake) {}
    ~inotify_watch() override
    {
        close(events_);
        close(wake_);
    }
    inotify_watch(const inotify_watch&) = delete;
    inotify_watch& operator=(const inotify_watch&) = delete;

    bool start(std::string* error)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!watch_tree("", false)) {
            *error = "cannot watch folder " + root_ + ": " + std::strerror(errno);
            return false;
        }
        resolve_links();
        return true;
    }

    folder_report take() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        uint64_t before = log_.generation();
        drain();
        if (log_.generation() != before) {
            wake_waiter();
        }
        std::vector<std::string> writing;
        for (const auto& entry : being_written_) {
            writing.push_back(entry.first);
        }
        return log_.take(std::move(writing), watches_missing_ || root_gone_);
    }

    folder_wait_result wait_for_change(uint64_t seen_generation, int timeout_ms) override
    {
        int64_t deadline = now_ms() + timeout_ms;
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            drain();
            folder_wait_result result = log_.since(seen_generation);
            result.stopped = stopped_;
            int64_t left = deadline - now_ms();
            if (stopped_ || result.generation > seen_generation || left <= 0) {
                return result;
            }
            hold.unlock();
            // A take on another thread that drains the events first wakes
            // this poll through wake_.
            pollfd watched[2] = {{events_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(watched, 2, static_cast<int>(std::min<int64_t>(left, INT_MAX))) > 0 &&
                (watched[1].revents & POLLIN) != 0) {
                uint64_t count;
                ssize_t ignored = read(wake_, &count, sizeof count);
                (void)ignored;
            }
            hold.lock();
        }
    }

    void stop_waiting() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopped_ = true;
        wake_waiter();
    }

private:
    void wake_waiter()
    {
        uint64_t one = 1;
        ssize_t ignored = write(wake_, &one, sizeof one);
        (void)ignored;
    }

    void drain()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t length = read(events_, buffer, sizeof buffer);
            if (length < 0 && errno == EINTR) {
                continue;
            }
            if (length <= 0) {
                break;
            }
            for (ssize_t at = 0; at < length;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
                handle(*event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // The kernel queues both halves of a rename before rename returns,
        // so a half still unpaired here left the folder.
        settle_move();
        scanned_.clear();
    }

    void handle(const inotify_event& event)
    {
        if (moving_ && !((event.mask & IN_MOVED_TO) != 0 && event.cookie == move_cookie_)) {
            settle_move();
        }
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            rewatch();
            return;
        }
        auto found = folders_.find(event.wd);
        if (found == folders_.end()) {
            return; // a watch already forgotten
        }
        if ((event.mask & IN_IGNORED) != 0) {
            folders_.erase(found);
            return;
        }
        const std::string folder = found->second;
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            // A subfolder's own removal or move is reported by its parent;
            // the watched folder's means its paths no longer hold.
            if (folder.empty() && !root_gone_) {
                root_gone_ = true;
                log_.lose_events();
            }
            return;
        }
        if (event.len == 0) {
            return;
        }
        std::string path = joined(folder, event.name);
        bool is_folder = (event.mask & IN_ISDIR) != 0;
        if ((event.mask & IN_CREATE) != 0) {
            if (is_folder) {
                if (scanned_.erase(path) == 0) {
                    watch_tree(path, true);
                }
            } else {
                created(path);
            }
        } else if ((event.mask & IN_MODIFY) != 0) {
            being_written_.emplace(path, false);
        } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
            auto writing = being_written_.find(path);
            bool is_new = writing != being_written_.end() && writing->second;
            if (writing != being_written_.end()) {
                being_written_.erase(writing);
            }
            settle({is_new ? folder_change_kind::created : folder_change_kind::written, path, {}});
        } else if ((event.mask & IN_DELETE) != 0) {
            forget_writing(path);
            settle({is_folder ? folder_change_kind::folder_removed : folder_change_kind::removed, path, {}});
        } else if ((event.mask & IN_MOVED_FROM) != 0) {
            moving_ = true;
            move_cookie_ = event.cookie;
            move_path_ = path;
            move_is_folder_ = is_folder;
        } else if ((event.mask & IN_MOVED_TO) != 0) {
            if (moving_) {
                moving_ = false;
                renamed(move_path_, path);
            } else if (is_folder) {
                watch_tree(path, true);
            } else {
                settle({folder_change_kind::created, path, {}});
            }
        }
    }

    // A settled change, and the same change seen through each link in the
    // folder that leads to a place inside it: the linker follows such
    // links, so what they lead to is served under their path too.
    void settle(const folder_change& change)
    {
        // Where the links led before the change, and after it: a removal
        // shows through the first, a creation through the second.
        std::set<std::pair<std::string, std::string>> targets(link_targets_.begin(), link_targets_.end());
        if (change.kind != folder_change_kind::written) {
            follow_links(change);
            targets.insert(link_targets_.begin(), link_targets_.end());
        }
        log_.settle(change);
        for (const auto& link : targets) {
            const std::string& target = link.second;
            auto through = [&](const std::string& path) { return link.first + path.substr(target.size()); };
            if (change.kind == folder_change_kind::renamed) {
                bool from_behind = is_within(change.from, target);
                bool to_behind = is_within(change.path, target);
                if (from_behind && to_behind) {
                    log_.settle({change.kind, through(change.path), through(change.from)});
                } else if (from_behind || to_behind) {
                    log_.lose_events(); // a move across the link's end: rare, reread all
                }
            } else if (is_within(change.path, target)) {
                log_.settle({change.kind, through(change.path), {}});
            }
        }
    }

    // Keeps the links in the folder, and where each leads, up to date.
    void follow_links(const folder_change& change)
    {
        std::set<std::string> links;
        for (const std::string& link : links_) {
            if (change.kind == folder_change_kind::renamed && is_within(link, change.from)) {
                links.insert(change.path + link.substr(change.from.size()));
            } else if (!((change.kind == folder_change_kind::removed ||
                          change.kind == folder_change_kind::folder_removed) &&
                         is_within(link, change.path))) {
                links.insert(link);
            }
        }
        struct stat status;
        if ((change.kind == folder_change_kind::created || change.kind == folder_change_kind::renamed) &&
            lstat((root_ + "/" + change.path).c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            links.insert(change.path);
        }
        links_ = std::move(links);
        resolve_links();
    }

    void resolve_links()
    {
        link_targets_.clear();
        if (links_.empty()) {
            return;
        }
        char* real_root = realpath(root_.c_str(), nullptr);
        if (real_root == nullptr) {
            return;
        }
        std::string root = real_root;
        std::free(real_root);
        for (const std::string& link : links_) {
            char* real = realpath((root_ + "/" + link).c_str(), nullptr);
            if (real == nullptr) {
                continue; // leads nowhere (yet)
            }
            std::string target = real;
            std::free(real);
            if (target != root && is_within(target, root)) {
                target = target.substr(root.size() + 1);
                // A link back to a folder it lies in is left out, as the linker leaves it.
                if (!is_within(link, target)) {
                    link_targets_[link] = target;
                }
            }
        }
    }

    // A file that is not a folder appeared. A new regular file is being
    // written until its writer closes it; a link or a hard link to another
    // name is there at once.
    void created(const std::string& path)
    {
        if (scanned_.erase(path) > 0) {
            return; // reported by the scan of its new folder
        }
        struct stat status;
        if (lstat((root_ + "/" + path).c_str(), &status) != 0) {
            return; // gone again: its removal follows
        }
        if (S_ISREG(status.st_mode) && status.st_nlink == 1) {
            being_written_[path] = true;
        } else {
            settle({folder_change_kind::created, path, {}});
        }
    }

    void renamed(const std::string& from, const std::string& to)
    {
        for (auto& folder : folders_) {
            if (is_within(folder.second, from)) {
                folder.second = to + folder.second.substr(from.size());
            }
        }
        std::map<std::string, bool> writing;
        for (auto& entry : being_written_) {
            writing.emplace(is_within(entry.first, from) ? to + entry.first.substr(from.size()) : entry.first,
                            entry.second);
        }
        being_written_ = std::move(writing);
        settle({folder_change_kind::renamed, to, from});
    }

    // The first half of a rename whose second half never came: the entry
    // left the folder, and a folder's watches go with it.
    void settle_move()
    {
        if (!moving_) {
            return;
        }
        moving_ = false;
        if (move_is_folder_) {
            for (auto folder = folders_.begin(); folder != folders_.end();) {
                if (is_within(folder->second, move_path_)) {
                    inotify_rm_watch(events_, folder->first);
                    folder = folders_.erase(folder);
                } else {
                    ++folder;
                }
            }
        }
        forget_writing(move_path_);
        settle({move_is_folder_ ? folder_change_kind::folder_removed : folder_change_kind::removed, move_path_, {}});
    }

    void forget_writing(const std::string& path)
    {
        for (auto entry = being_written_.begin(); entry != being_written_.end();) {
            entry = is_within(entry->first, path) ? being_written_.erase(entry) : std::next(entry);
        }
    }

    // Watches the folder at path and every folder below it. Found while
    // the folder is watched (report), the folder and what it already holds
    // are reported as added: files made in it before its watch was in
    // place have no events of their own.
    bool watch_tree(const std::string& path, bool report)
    {
        std::string full = path.empty() ? root_ : root_ + "/" + path;
        // The watched folder itself may be a link; nothing below it is followed.
        uint32_t asked = path.empty() ? FOLDER_EVENTS & ~IN_DONT_FOLLOW : FOLDER_EVENTS;
        int watch = inotify_add_watch(events_, full.c_str(), asked);
        if (watch < 0) {
            if (errno != ENOENT && errno != ENOTDIR && !path.empty()) {
                // Out of watches (ENOSPC) or not allowed: changes there go unseen.
                if (!watches_missing_) {
                    log_.lose_events();
                }
                watches_missing_ = true;
            }
            return false;
        }
        folders_[watch] = path;
        if (report) {
            settle({folder_change_kind::folder_added, path, {}});
        }
        int descriptor = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (path.empty() ? 0 : O_NOFOLLOW));
        if (descriptor < 0) {
            return true;
        }
        DIR* listing = fdopendir(descriptor);
        if (listing == nullptr) {
            close(descriptor);
            return true;
        }
        std::vector<std::string> names;
        while (const dirent* entry = readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            struct stat status;
            if (fstatat(dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            std::string child = joined(path, name.c_str());
            if (S_ISLNK(status.st_mode)) {
                links_.insert(child);
            }
            if (report) {
                scanned_.insert(child);
            }
            if (S_ISDIR(status.st_mode)) {
                watch_tree(child, report);
            } else if (report) {
                settle({folder_change_kind::created, child, {}});
            }
        }
        closedir(listing);
        return true;
    }

    // Events were lost: start again from what the tree holds now.
    void rewatch()
    {
        for (const auto& folder : folders_) {
            inotify_rm_watch(events_, folder.first);
        }
        folders_.clear();
        being_written_.clear();
        scanned_.clear();
        links_.clear();
        moving_ = false;
        watches_missing_ = false;
        log_.lose_events();
        watch_tree("", false);
        resolve_links();
    }

    std::mutex mutex_;
    const std::string root_;
    const int events_;
    const int wake_;
    change_log log_;
    std::unordered_map<int, std::string> folders_;  // each watch's folder
    std::map<std::string, bool> being_written_;      // true: created by its writer
    std::set<std::string> scanned_;                  // reported by a scan; their own IN_CREATE may follow
    std::set<std::string> links_;                    // the symbolic links in the folder
    std::map<std::string, std::string> link_targets_; // those that lead inside: where to
    bool moving_ = false;                            // the first half of a rename waits for its second
    uint32_t move_cookie_ = 0;
    std::string move_path_;
    bool move_is_folder_ = false;
    bool watches_missing_ = false;
    bool root_gone_ = false;
    bool stopped_ = false;
};

} // namespace

std::unique_ptr<folder_watch> folder_watch::open(const std::string& path, std::string* error)
{
    int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (events < 0) {
        *error = "cannot watch folder " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        *error = "cannot watch folder " + path + ": " + std::strerror(errno);
        close(events);
        return nullptr;
    }
    auto watch = std::make_unique<inotify_watch>(path, events, wake);
    if (!watch->start(error)) {
        return nullptr;
    }
    return watch;
}
