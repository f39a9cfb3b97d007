#pragma once

// Creating the extracted tree without ever leaving the output folder: every
// folder is opened relative to the one above it (on Windows: below the one
// above it, which stays open and cannot be moved meanwhile), never through a
// symbolic link, and files are only ever created new. Handles are folder
// descriptors on POSIX and small numbers of the layer's own on Windows.
// Each function that fails puts the reason into reason and returns -1 or null.

#include <cstddef>
#include <cstdio>

// True where names follow Windows' rules: extract then refuses, before it
// writes anything, the documents that refused_paths marks windows_only.
bool output_windows_names();

// The output folder itself, made when it is missing. The user chose it, so it
// may be reached through a symbolic link.
int output_open_root(const char* path, char* reason, size_t reason_size);

// The folder name inside parent, made when it is missing.
int output_enter_folder(int parent, const char* name, char* reason, size_t reason_size);

// A new file name inside parent, open for writing. An existing regular file
// is replaced only when replace is set, and then by a new file, so nothing
// that shares the old one's bytes (a hard link) is touched.
FILE* output_create_file(int parent, const char* name, bool replace, char* reason, size_t reason_size);

void output_close_folder(int folder);

// The file being read: output_create_file never replaces it, under any name
// (a hard link in DIR included). False when it cannot be told apart.
bool output_protect_file(const char* path);

// A standard stream that was closed at start would hand its descriptor to
// the next file opened, and a message meant for it would land in that file.
// Such a descriptor is taken by /dev/null opened for reading, so that writes
// to it fail as they would have. On Windows, where a new file never takes a
// standard stream's place, the streams are set to write bytes unchanged.
void output_guard_standard_streams();
