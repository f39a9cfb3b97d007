#pragma once

// Which file a name or an open file is, and whether it changed: what stat
// says on POSIX, what GetFileInformationByHandle says on Windows (the
// volume and the file's index stand in for the device and the inode).

#include <cstdint>

// Enough to notice any change of a file: a relink grows it and moves its
// times, a rename brings another inode, a rewrite in place moves the times
// (ctime even when mtime is set back).
struct file_identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_seconds = 0;
    int64_t modified_nanoseconds = 0;
    int64_t changed_seconds = 0;
    int64_t changed_nanoseconds = 0;

    bool operator==(const file_identity& other) const;
    bool operator!=(const file_identity& other) const { return !(*this == other); }
    bool same_file(const file_identity& other) const { return device == other.device && inode == other.inode; }
};

// The identity of what path (UTF-8) names now, following symbolic links;
// false when it cannot be had.
bool identify_path(const char* path, file_identity* identity);

// The identity of an open file's descriptor; false when it cannot be had.
bool identify_descriptor(int descriptor, file_identity* identity);
