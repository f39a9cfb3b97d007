#ifndef QUILLMAR_FOLDER_H
#define QUILLMAR_FOLDER_H

/* A folder walked as the linker walks it, for quillmar_open_folder: its
   documents, what the linker would refuse in it, and reads that check the
   file is still the one the walk saw. archive.c turns it into an archive
   handle; nothing else reads it. */

#include <quillmar/archive.h>

typedef struct quillmar_folder quillmar_folder;

/* The walk of path (in the system's own encoding, as the linker takes
   it): QUILLMAR_OK with the folder in *folder, or another status with the
   reason in error. */
quillmar_status quillmar_folder_walk(const char* path, quillmar_folder** folder, char* error, size_t error_size);

uint32_t quillmar_folder_count(const quillmar_folder* folder);

/* Document index's path, stored type and size, for the archive's index. */
void quillmar_folder_document(const quillmar_folder* folder, uint32_t index, const char** http_path,
                              const char** content_type, uint32_t* size);

/* The folder's path, as given, for reasons. */
const char* quillmar_folder_name(const quillmar_folder* folder);

/* Exactly size bytes of document index from offset, read from its file
   now, or -1 with why. The file must be the one the walk saw, unchanged
   before and after the read. Safe from several threads at once. */
int64_t quillmar_folder_read(const quillmar_folder* folder, uint32_t index, uint64_t offset, void* buffer,
                             size_t size, char* why, size_t why_size);

uint32_t quillmar_folder_problems(const quillmar_folder* folder);
const char* quillmar_folder_problem_at(const quillmar_folder* folder, uint32_t index);

void quillmar_folder_free(quillmar_folder* folder);

#endif
