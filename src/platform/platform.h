#pragma once

// The operating-system services the linker needs, and nothing else. Each
// platform has its own implementation file, chosen by the build; no other
// code in the project talks to the operating system directly.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Directory listing. Entries come in byte order of their names (strcmp), so
// the same tree gives the same archive everywhere; "." and ".." are never
// listed. The whole folder is read at the open: a listing that fails part
// way (a read error of the folder, not its end) is a failure, never a
// shorter listing.
struct platform_listing;
platform_listing* platform_open_listing(const char* path); // null on failure
const char* platform_next_entry(platform_listing* listing); // null at the end
void platform_close_listing(platform_listing* listing);

// Joins a folder's path and an entry's name into out, with what snprintf
// returns: the separator is "/", or the one the path itself needs where the
// platform takes no other (a Windows path written \\?\..., which reaches the
// file system unparsed).
int platform_join_path(char* out, size_t size, const char* folder_path, const char* name);

enum class platform_file_kind { folder, regular, special };

// What identifies one file on the machine, however it is reached.
struct platform_file_identity {
    uint64_t volume;
    uint64_t index;
};

// When the file's bytes and its status last changed, in the platform's own
// units: compared for equality only. A rewrite of the bytes changes both; a
// change of mode or of the number of links changes the second.
struct platform_file_times {
    int64_t modified;
    int64_t changed;
};

struct platform_file_status {
    platform_file_kind kind;
    uint64_t size;
    platform_file_identity identity;
    platform_file_times times;
};

// Follows symbolic links, as a reader of the file would.
bool platform_file_status_of(const char* path, platform_file_status* status);
bool platform_stream_status(FILE* stream, platform_file_status* status);
bool platform_same_file(const platform_file_identity& a, const platform_file_identity& b);

// 64-bit file positions, whatever the width of the C library's own.
bool platform_seek_end(FILE* stream);
int64_t platform_tell(FILE* stream); // -1 on failure

// Puts the null device on every standard descriptor that is closed, so that
// no file the run opens can take the place of standard output.
void platform_open_standard_streams();

// Written once on standard error when the target's lock is not free at once
// (never when standard error is the target itself).
constexpr const char* TARGET_WAIT_NOTICE = "waiting for another run on the target file to finish";

// Opens the target for writing at the run's own positions, never for
// appending (an append-only file is refused here), and takes the run's lock
// on it: a second run on the same file waits here, after TARGET_WAIT_NOTICE,
// until the first has finished. The target's descriptor is never one of the
// standard ones, even when those were closed. Once the lock is held the path
// is checked to still name the locked file; if it does not, the path is
// opened again. *created tells whether this run created the file; a file it
// created is removed again when the open fails after all, or when the run
// ends by a signal while it is still empty (the wait for the lock can be
// interrupted). Opening never blocks (a FIFO with no reader fails here).
// Null when the file cannot be opened, with the system's reason in reason.
// The lock lasts until the process ends.
FILE* platform_open_target(const char* path, bool* created, char* reason, size_t reason_size);

// Points stdout or stderr at the null device, so that neither what its stream
// still buffers nor anything written later reaches the file it was; with no
// null device to open, its descriptor is closed instead.
void platform_drop_standard_stream(FILE* stream);

// Closes a stream on the target without writing out what it still buffers.
void platform_close_unwritten(FILE* stream);

// After the scan the stream is closed, and the rest of the archive is written
// through the run's own descriptor on the locked file, at positions the run
// keeps itself. Bytes may be held back until platform_flush_target.
bool platform_write_target(int64_t position, const void* bytes, size_t size);
bool platform_flush_target();

// After the last write, with the lock still held: false when the file system
// reports that it could not keep what was written (network and user-space
// file systems report a full quota, for one, only when a descriptor on the
// file is closed). Only errors reported so far are seen; the bytes are not
// forced onto the disk.
bool platform_check_target_written();

// Whether the target's path still names the file this run locked.
bool platform_target_still_named();

enum class platform_copy_result { copied, cannot_open, changed, cannot_write };

// Opens the document once, without blocking, takes it only if it is the
// regular file the scan saw (same identity and size), and copies exactly that
// many bytes into the target at position. A document that turns out shorter
// or longer while it is read, or whose times differ from the scan's once the
// copy is over (rewritten in place), is "changed".
platform_copy_result platform_copy_document(const char* path, const platform_file_status& scanned,
                                            int64_t position);

// Rolling the target back. Once armed, platform_rollback() and every signal
// that would end the process put the locked file back as it was: cut back to
// length with its modification time as before, or removed when this run
// created it and the path still names it. A file the run has not written to
// is left alone (its times, its mode and its attributes included). Only a
// regular file can be put back; a device or a pipe keeps what it got.
void platform_arm_rollback(int64_t length, bool remove_file);
void platform_disarm_rollback();
// False when the file could not be put back.
bool platform_rollback();

// One modal message box with an OK button; returns once it is dismissed.
void platform_message_box(const char* text, const char* caption);
