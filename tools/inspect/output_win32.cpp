#include "output.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "utf8_wide.h"
#include "windows_names.h"

// Windows has no openat. Instead every folder on the way down stays open,
// reparse points (symbolic links, junctions) refused, and shared without
// delete access, so nobody can rename, remove or replace it by a link while
// the extraction runs below it; names are then joined to its full path. The
// paths carry the \\?\ prefix, so that no name is trimmed or taken for a
// device (CON, NUL) and no length limit applies.
//
// Wine shows a Linux symbolic link to a Windows program as the entry it
// leads to, with no reparse point attribute on its handle, and Linux
// programs are not bound by the sharing of Windows handles. There the one
// sign of a link is where the entry's handle really leads: its final path.
// So every folder on the way down and every file about to be replaced must
// lead to the very path it was opened by, case aside.

namespace {

struct folder_entry {
    HANDLE handle;
    std::wstring path; // \\?\..., without a trailing backslash
};

struct file_identity {
    DWORD volume;
    DWORD index_high;
    DWORD index_low;
    bool operator==(const file_identity& other) const
    {
        return volume == other.volume && index_high == other.index_high && index_low == other.index_low;
    }
};

// Handles are indexes into folders; a closed one is null.
std::vector<folder_entry> folders;
bool protecting;
file_identity protected_file;
// Files made by this run: names that differ only in case are one file here,
// and a later document must not replace an earlier one, even with --force.
std::vector<file_identity> written;

const DWORD HOLD_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;

void set_reason(char* reason, size_t reason_size, const char* text)
{
    std::snprintf(reason, reason_size, "%s", text);
}

// The same words as the C library's on Linux where there is one.
void set_system_reason(char* reason, size_t reason_size, DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        set_reason(reason, reason_size, "No such file or directory");
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        set_reason(reason, reason_size, "Permission denied");
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        set_reason(reason, reason_size, "No space left on device");
        break;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        set_reason(reason, reason_size, "is not a name Windows allows");
        break;
    default:
        std::snprintf(reason, reason_size, "Windows error %lu", static_cast<unsigned long>(code));
    }
}

// extract refuses names that Windows would read as something else before
// it writes anything; this holds whatever the caller checked.
bool plain_name(const char* name, std::wstring* wide, char* reason, size_t reason_size)
{
    if (const char* problem = windows_name_problem(name)) {
        set_reason(reason, reason_size, problem);
        return false;
    }
    if (!utf8_to_wide(name, wide)) {
        set_reason(reason, reason_size, "is not valid UTF-8");
        return false;
    }
    return true;
}

bool identity_of(HANDLE handle, file_identity* identity, DWORD* attributes)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    *identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    if (attributes != nullptr) {
        *attributes = info.dwFileAttributes;
    }
    return true;
}

// The entry itself, never what a reparse point at it leads to.
HANDLE open_entry(const std::wstring& path, DWORD access, DWORD sharing)
{
    return CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

int keep_folder(HANDLE handle, std::wstring path)
{
    folders.push_back({handle, std::move(path)});
    return static_cast<int>(folders.size() - 1);
}

// The full path with the \\?\ prefix and no backslash at its end (a drive's
// root becomes "\\?\C:", to which names are joined with a backslash).
std::wstring absolute_path(const std::wstring& path)
{
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return {};
    }
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
    full.resize(size);
    if (full.compare(0, 4, L"\\\\?\\") != 0) {
        full = full.compare(0, 2, L"\\\\") == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
    }
    while (!full.empty() && full.back() == L'\\') {
        full.pop_back();
    }
    return full;
}

// Where handle leads, in absolute_path's form; empty when the system cannot
// tell (some network file systems).
std::wstring final_path_of(HANDLE handle)
{
    std::wstring final_path(32768, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, &final_path[0], static_cast<DWORD>(final_path.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= final_path.size()) {
        return {};
    }
    final_path.resize(length);
    return absolute_path(final_path);
}

// True when the entry open as handle is not the one at path but one a link
// there leads to. (On Windows, which shows its links as reparse points, a
// short 8.3 alias of a long name leads elsewhere too.)
bool leads_elsewhere(HANDLE handle, const std::wstring& path)
{
    const std::wstring final_path = final_path_of(handle);
    return !final_path.empty() &&
           CompareStringOrdinal(final_path.c_str(), -1, path.c_str(), -1, TRUE) != CSTR_EQUAL;
}

// CON, NUL, COM1 and, on most versions, nul.txt name a device wherever they
// stand; the full path of such a name says so.
bool names_device(const std::wstring& path)
{
    if (path.compare(0, 2, L"\\\\") == 0) {
        return false; // \\?\ and \\.\ paths mean what they say
    }
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    return size > 0 && GetFullPathNameW(path.c_str(), size, &full[0], nullptr) > 0 &&
           full.compare(0, 4, L"\\\\.\\") == 0;
}

// Removes the regular file at path that was checked as checked, so that a
// new one can take its place; through one handle, so that what goes is what
// was checked. A read-only file loses the attribute first, as Linux removes
// a file whatever its mode; should the removal still fail, it gets it back.
bool remove_file(const std::wstring& path, const file_identity& checked, char* reason, size_t reason_size)
{
    HANDLE handle = open_entry(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE) {
        set_system_reason(reason, reason_size, GetLastError());
        return false;
    }
    file_identity identity;
    DWORD attributes = 0;
    if (!identity_of(handle, &identity, &attributes) || !(identity == checked) || leads_elsewhere(handle, path)) {
        CloseHandle(handle);
        set_reason(reason, reason_size, "changed while it was being replaced");
        return false;
    }
    FILE_BASIC_INFO basic = {}; // times left at zero stay as they are
    bool cleared = false;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        basic.FileAttributes = writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL;
        cleared = SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
        DWORD code = GetLastError();
        if (cleared) {
            basic.FileAttributes = attributes;
            SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
        }
        CloseHandle(handle);
        set_system_reason(reason, reason_size, code);
        return false;
    }
    CloseHandle(handle);
    return true;
}

// True when the nearest entry on path that exists is not a folder: the
// words Linux uses for it then are "Not a directory", where Windows only
// says that the path is not found.
bool passes_through_file(std::wstring path)
{
    for (size_t cut; (cut = path.find_last_of(L'\\')) != std::wstring::npos && cut > 0;) {
        path.resize(cut);
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
        }
    }
    return false;
}

bool is_folder(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW((path + L"\\").c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

bool output_windows_names()
{
    return true;
}

int output_open_root(const char* path, char* reason, size_t reason_size)
{
    std::wstring wide;
    if (!utf8_to_wide(path, &wide)) {
        set_reason(reason, reason_size, "is not valid UTF-8");
        return -1;
    }
    if (names_device(wide)) {
        set_reason(reason, reason_size, "is a device");
        return -1;
    }
    std::wstring full = absolute_path(wide);
    if (full.empty()) {
        set_system_reason(reason, reason_size, GetLastError());
        return -1;
    }
    // A drive's root, or a folder one may not create, refuses to be made
    // while it exists.
    if (!CreateDirectoryW(full.c_str(), nullptr)) {
        DWORD code = GetLastError();
        if (!is_folder(full)) {
            // The words Linux uses for a file in the folder's place.
            if (code == ERROR_ALREADY_EXISTS || (code == ERROR_PATH_NOT_FOUND && passes_through_file(full))) {
                set_reason(reason, reason_size, "Not a directory");
            } else {
                set_system_reason(reason, reason_size, code);
            }
            return -1;
        }
    }
    // The user chose it, so a link to it is followed; what is kept is where
    // it leads, so nothing can move the extraction elsewhere later.
    HANDLE handle = CreateFileW((full + L"\\").c_str(), FILE_READ_ATTRIBUTES, HOLD_SHARING, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        set_system_reason(reason, reason_size, GetLastError());
        return -1;
    }
    file_identity identity;
    DWORD attributes = 0;
    if (!identity_of(handle, &identity, &attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        set_reason(reason, reason_size, "Not a directory");
        return -1;
    }
    // Names below are joined to the final path, which is what each of them
    // must then lead to.
    std::wstring final_path = final_path_of(handle);
    return keep_folder(handle, final_path.empty() ? full : final_path);
}

int output_enter_folder(int parent, const char* name, char* reason, size_t reason_size)
{
    std::wstring wide;
    if (!plain_name(name, &wide, reason, reason_size)) {
        return -1;
    }
    std::wstring path = folders[static_cast<size_t>(parent)].path + L"\\" + wide;
    // Like mkdir, CreateDirectory never follows a reparse point at the name;
    // the open below then refuses it.
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        set_system_reason(reason, reason_size, GetLastError());
        return -1;
    }
    HANDLE handle = open_entry(path, FILE_READ_ATTRIBUTES, HOLD_SHARING);
    if (handle == INVALID_HANDLE_VALUE) {
        set_system_reason(reason, reason_size, GetLastError());
        return -1;
    }
    file_identity identity;
    DWORD attributes = 0;
    const char* refusal = nullptr;
    if (!identity_of(handle, &identity, &attributes)) {
        refusal = "cannot be read";
    } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        refusal = "is a symbolic link";
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        refusal = "is not a folder";
    } else if (leads_elsewhere(handle, path)) {
        refusal = "is a symbolic link";
    }
    if (refusal != nullptr) {
        CloseHandle(handle);
        set_reason(reason, reason_size, refusal);
        return -1;
    }
    return keep_folder(handle, path);
}

FILE* output_create_file(int parent, const char* name, bool replace, char* reason, size_t reason_size)
{
    std::wstring wide;
    if (!plain_name(name, &wide, reason, reason_size)) {
        return nullptr;
    }
    const std::wstring path = folders[static_cast<size_t>(parent)].path + L"\\" + wide;
    // CREATE_NEW fails on any existing entry, a dangling link included, so
    // the bytes can only ever land in a file made here and now.
    auto create = [&] {
        return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    HANDLE file = create();
    if (file == INVALID_HANDLE_VALUE && (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
        HANDLE existing = open_entry(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (existing == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            // There, yet nothing to open: under Wine, a link that leads nowhere.
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
                set_reason(reason, reason_size, "is a symbolic link");
            } else {
                set_system_reason(reason, reason_size, code);
            }
            return nullptr;
        }
        file_identity identity;
        DWORD attributes = 0;
        bool known = identity_of(existing, &identity, &attributes);
        DWORD code = GetLastError();
        bool elsewhere = known && leads_elsewhere(existing, path);
        CloseHandle(existing);
        if (!known) {
            set_system_reason(reason, reason_size, code);
            return nullptr;
        }
        const char* refusal = nullptr;
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || elsewhere) {
            refusal = "is a symbolic link";
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            refusal = "exists and is not a regular file";
        } else if (protecting && identity == protected_file) {
            refusal = "is the file being read (never replaced)";
        } else if (std::find(written.begin(), written.end(), identity) != written.end()) {
            refusal = "is a file this extraction wrote (Windows names ignore case)";
        } else if (!replace) {
            refusal = "already exists (--force replaces it)";
        }
        if (refusal != nullptr) {
            set_reason(reason, reason_size, refusal);
            return nullptr;
        }
        // A new file, so nothing that shares the old one's bytes (a hard
        // link) is touched.
        if (!remove_file(path, identity, reason, reason_size)) {
            return nullptr;
        }
        file = create();
    }
    if (file == INVALID_HANDLE_VALUE) {
        set_system_reason(reason, reason_size, GetLastError());
        return nullptr;
    }
    file_identity identity;
    if (identity_of(file, &identity, nullptr)) {
        written.push_back(identity);
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        set_reason(reason, reason_size, "cannot be written");
        CloseHandle(file);
        return nullptr;
    }
    FILE* stream = _fdopen(descriptor, "wb");
    if (stream == nullptr) {
        set_reason(reason, reason_size, "cannot be written");
        _close(descriptor);
    }
    return stream;
}

void output_close_folder(int folder)
{
    folder_entry& entry = folders[static_cast<size_t>(folder)];
    CloseHandle(entry.handle);
    entry.handle = nullptr;
}

bool output_protect_file(const char* path)
{
    std::wstring wide;
    if (!utf8_to_wide(path, &wide)) {
        return false;
    }
    HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // The caller tells the reason with strerror.
        DWORD code = GetLastError();
        errno = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
        return false;
    }
    protecting = identity_of(handle, &protected_file, nullptr);
    CloseHandle(handle);
    return protecting;
}

void output_guard_standard_streams()
{
    // What the tool prints is bytes, the same as on Linux: a text-mode stream
    // would turn every LF into CR LF. A stream with no handle behind it fails
    // each write already.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}
