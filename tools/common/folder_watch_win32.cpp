#include "folder_watch.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "monotonic_clock.h"
#include "utf8_wide.h"

// Windows says when something below a folder changed, but not that a file
// was closed after writing. Each take lists the tree and compares names,
// sizes and last-write times with the last listing; a file that changed
// and that some handle holds open for writing keeps its old stamp (or stays
// out, when new) until that handle is closed.

namespace {

using folder_watch_detail::change_log;
using folder_watch_detail::compare_snapshots;
using folder_watch_detail::entry_stamp;
using folder_watch_detail::stamped_entry;

// How often a wait looks again while some file is being written (its close
// may change nothing Windows reports), or when Windows gives no change
// notification for the folder.
constexpr DWORD RECHECK_MS = 250;

std::string system_text(DWORD code)
{
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        return "error " + std::to_string(code);
    }
    std::wstring wide(text, length);
    LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
        wide.pop_back();
    }
    return wide_to_utf8(wide);
}

std::wstring native(const std::string& path)
{
    std::wstring wide;
    utf8_to_wide(path.c_str(), &wide);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return wide;
}

// The folder as a path Windows takes literally (\\?\C:\site), so that a
// file named like a device ("com1.txt") is opened as the file; the name as
// given when it cannot be had.
std::wstring literal(const std::wstring& folder)
{
    DWORD size = GetFullPathNameW(folder.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return folder;
    }
    std::wstring full(size, L'\0');
    DWORD length = GetFullPathNameW(folder.c_str(), size, &full[0], nullptr);
    if (length == 0 || length >= size) {
        return folder;
    }
    full.resize(length);
    if (full.compare(0, 4, L"\\\\?\\") == 0) {
        return full;
    }
    if (full.compare(0, 2, L"\\\\") == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

// Whether a handle holds the file open for writing: an open that lets
// others read only then fails with a sharing violation.
bool held_for_writing(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(file);
    return false;
}

class polling_watch final : public folder_watch {
public:
    polling_watch(std::string root, HANDLE stop)
        : root_(std::move(root)), wide_root_(native(root_)), literal_root_(literal(wide_root_)), stop_(stop)
    {
        // Best effort: without it a wait looks again every RECHECK_MS.
        changes_ = FindFirstChangeNotificationW(wide_root_.c_str(), TRUE,
                                                FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                                    FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
    }
    ~polling_watch() override
    {
        if (changes_ != INVALID_HANDLE_VALUE) {
            FindCloseChangeNotification(changes_);
        }
        CloseHandle(stop_);
    }
    polling_watch(const polling_watch&) = delete;
    polling_watch& operator=(const polling_watch&) = delete;

    bool start(std::string* error)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<stamped_entry> listing;
        DWORD attributes = GetFileAttributesW(wide_root_.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            DWORD code = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
            *error = "cannot watch folder " + root_ + ": " + system_text(code);
            return false;
        }
        if (!list_tree(&listing)) {
            *error = "cannot watch folder " + root_ + ": " + system_text(GetLastError());
            return false;
        }
        snapshot_ = settled(listing);
        return true;
    }

    folder_report take() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        refresh();
        return log_.take(being_written_, root_gone_);
    }

    folder_wait_result wait_for_change(uint64_t seen_generation, int timeout_ms) override
    {
        int64_t deadline = now_ms() + timeout_ms;
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            refresh();
            folder_wait_result result = log_.since(seen_generation);
            result.stopped = stopped_;
            int64_t left = deadline - now_ms();
            if (stopped_ || result.generation > seen_generation || left <= 0) {
                return result;
            }
            bool recheck = !being_written_.empty() || changes_ == INVALID_HANDLE_VALUE;
            hold.unlock();
            DWORD slice = static_cast<DWORD>(std::min<int64_t>(left, recheck ? RECHECK_MS : INFINITE - 1));
            HANDLE handles[2] = {stop_, changes_};
            DWORD woken = WaitForMultipleObjects(changes_ == INVALID_HANDLE_VALUE ? 1 : 2, handles, FALSE, slice);
            if (woken == WAIT_OBJECT_0 + 1) {
                FindNextChangeNotification(changes_);
            }
            hold.lock();
        }
    }

    void stop_waiting() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopped_ = true;
        SetEvent(stop_);
    }

private:
    // The whole tree, sorted by path as the comparison needs it.
    bool list_tree(std::vector<stamped_entry>* listing)
    {
        if (!list(wide_root_, "", listing)) {
            return false;
        }
        std::sort(listing->begin(), listing->end(),
                  [](const stamped_entry& a, const stamped_entry& b) { return a.path < b.path; });
        return true;
    }

    // The tree below folder: reparse points (links, junctions) are
    // entries, never followed. False when folder itself cannot be listed.
    bool list(const std::wstring& folder, const std::string& prefix, std::vector<stamped_entry>* listing)
    {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            return false;
        }
        std::vector<std::pair<stamped_entry, std::wstring>> entries;
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            stamped_entry entry;
            entry.path = prefix + wide_to_utf8(name);
            entry.stamp.folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                 (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            entry.stamp.size = static_cast<uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
            entry.stamp.modified = static_cast<int64_t>(static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime)
                                                            << 32 |
                                                        found.ftLastWriteTime.dwLowDateTime);
            entries.emplace_back(std::move(entry), folder + L"\\" + name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        for (auto& entry : entries) {
            listing->push_back(entry.first);
            if (entry.first.stamp.folder) {
                // A folder that went away meanwhile is seen so at the next look.
                list(entry.second, entry.first.path + "/", listing);
            }
        }
        return true;
    }

    // The listing with each file that changed but is still held open for
    // writing put back as it was; those files go to being_written_.
    std::vector<stamped_entry> settled(const std::vector<stamped_entry>& listing)
    {
        std::map<std::string, entry_stamp> before;
        for (const stamped_entry& entry : snapshot_) {
            before.emplace(entry.path, entry.stamp);
        }
        being_written_.clear();
        std::vector<stamped_entry> result;
        for (const stamped_entry& entry : listing) {
            auto old = before.find(entry.path);
            bool changed = old == before.end() || !(old->second == entry.stamp);
            if (entry.stamp.folder || !changed || !held_for_writing(literal_root_ + L"\\" + native(entry.path))) {
                result.push_back(entry);
                continue;
            }
            being_written_.push_back(entry.path);
            if (old != before.end() && !old->second.folder) {
                result.push_back({entry.path, old->second});
            }
        }
        return result;
    }

    void refresh()
    {
        std::vector<stamped_entry> listing;
        if (!list_tree(&listing)) {
            if (!root_gone_) {
                root_gone_ = true;
                log_.lose_events();
            }
            return;
        }
        std::vector<stamped_entry> now = settled(listing);
        for (folder_change& change : compare_snapshots(snapshot_, now)) {
            log_.settle(std::move(change));
        }
        snapshot_ = std::move(now);
    }

    std::mutex mutex_;
    const std::string root_;
    const std::wstring wide_root_;
    const std::wstring literal_root_; // for opening files
    const HANDLE stop_;
    HANDLE changes_ = INVALID_HANDLE_VALUE;
    change_log log_;
    std::vector<stamped_entry> snapshot_; // the settled tree, sorted by path
    std::vector<std::string> being_written_;
    bool root_gone_ = false;
    bool stopped_ = false;
};

} // namespace

std::unique_ptr<folder_watch> folder_watch::open(const std::string& path, std::string* error)
{
    std::wstring ignored;
    if (!utf8_to_wide(path.c_str(), &ignored)) {
        *error = "cannot watch folder " + path + ": not a valid UTF-8 name";
        return nullptr;
    }
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop == nullptr) {
        *error = "cannot watch folder " + path + ": " + system_text(GetLastError());
        return nullptr;
    }
    auto watch = std::make_unique<polling_watch>(path, stop);
    if (!watch->start(error)) {
        return nullptr;
    }
    return watch;
}
