/*
 * Fills a file_identity from POSIX stat data: identify_path uses stat, so it follows links, and
 * identify_descriptor uses fstat on an open descriptor. Both copy the device, inode, size,
 * modification time and status-change time through one shared conversion.
 */
#include "file_identity.h"

#include <sys/stat.h>

namespace {

file_identity identity_of(const struct stat& status)
{
    file_identity identity;
    identity.device = static_cast<uint64_t>(status.st_dev);
    identity.inode = static_cast<uint64_t>(status.st_ino);
    identity.size = static_cast<uint64_t>(status.st_size);
    // st_mtim and st_ctim are the timespec fields of struct stat, carrying seconds and
    // nanoseconds.
    identity.modified_seconds = static_cast<int64_t>(status.st_mtim.tv_sec);
    identity.modified_nanoseconds = static_cast<int64_t>(status.st_mtim.tv_nsec);
    identity.changed_seconds = static_cast<int64_t>(status.st_ctim.tv_sec);
    identity.changed_nanoseconds = static_cast<int64_t>(status.st_ctim.tv_nsec);
    return identity;
}

} // namespace

bool identify_path(const char* path, file_identity* identity)
{
    struct stat status;
    // On failure *identity is left as it was, and errno holds the reason from stat.
    if (stat(path, &status) != 0) {
        return false;
    }
    *identity = identity_of(status);
    return true;
}

bool identify_descriptor(int descriptor, file_identity* identity)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        return false;
    }
    *identity = identity_of(status);
    return true;
}
