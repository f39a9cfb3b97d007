#include "file_identity.h"

#include <windows.h>

#include <io.h>

#include <string>

#include "utf8_wide.h"

namespace {

uint64_t unix_seconds_and_nanoseconds(const FILETIME& time, int64_t* nanoseconds)
{
    // 100 ns ticks since 1601-01-01.
    uint64_t ticks = static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    constexpr uint64_t TICKS_TO_1970 = 116444736000000000ULL;
    ticks = ticks > TICKS_TO_1970 ? ticks - TICKS_TO_1970 : 0;
    *nanoseconds = static_cast<int64_t>(ticks % 10000000) * 100;
    return ticks / 10000000;
}

// _stat has no inode: the volume and the file's index stand in for it.
bool identity_of(HANDLE file, file_identity* identity)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
        return false;
    }
    int64_t nanoseconds = 0;
    int64_t seconds = static_cast<int64_t>(unix_seconds_and_nanoseconds(info.ftLastWriteTime, &nanoseconds));
    identity->device = info.dwVolumeSerialNumber;
    identity->inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    identity->size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    identity->modified_seconds = seconds;
    identity->modified_nanoseconds = nanoseconds;
    // Windows keeps no change time apart from the write time here.
    identity->changed_seconds = seconds;
    identity->changed_nanoseconds = nanoseconds;
    return true;
}

} // namespace

bool identify_path(const char* path, file_identity* identity)
{
    std::wstring name;
    if (!utf8_to_wide(path, &name) || name.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // With backup semantics a folder opens too, as stat reads one.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool known = identity_of(file, identity);
    CloseHandle(file);
    return known;
}

bool identify_descriptor(int descriptor, file_identity* identity)
{
    return identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)), identity);
}
