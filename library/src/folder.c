/* A folder read as the linker would link it: the same walk (depth first,
   each folder's names in byte order, links followed), the same HTTP paths
   and stored types, so that a program developing against the folder sees
   what the linked archive will hold. Where the linker would refuse the
   folder, the walk goes on and says why in a problem line instead: a
   server that develops against the folder keeps serving while it tells.
   Documents are read from their files when asked, each read checked
   against what the walk saw, so a file that changed gives an error rather
   than bytes of two versions. */

#include <quillmar/archive.h>
#include <quillmar/format.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "archive_file.h"
#include "display_text.h"
#include "folder.h"

/* The types the linker stores, matched as it matches them: from the last
   dot of the path, exactly. */
static const char* const STORED_TYPES[][2] = {
#define QUILLMAR_MIME_ROW(extension, type) {extension, type},
#include <quillmar/media_types.inc>
#undef QUILLMAR_MIME_ROW
};
#define STORED_TYPE_COUNT (sizeof STORED_TYPES / sizeof STORED_TYPES[0])

/* A path's parts are at least two characters each ("/a"). */
#define DEEPEST (QUILLMAR_FOLDER_LONGEST_PATH / 2 + 1)

typedef struct folder_document {
    char* file_path;       /* the folder's path, then http_path */
    const char* http_path; /* inside file_path */
    const char* content_type;
    quillmar_file seen; /* the walk's status of the file; its handle unused */
} folder_document;

struct quillmar_folder {
    char* root;
    size_t root_length;
    char* real_root;
    folder_document* documents;
    uint32_t count;
    uint32_t room;
    char** problems;
    uint32_t problem_count;
    uint32_t problem_room;
    uint64_t total;
    int out_of_memory;
    int too_many;
    int past_link_limit; /* an entry came when the linker's limit of documents was reached */
    /* The folders on the way down: a link back to one of them is not
       followed, so the walk ends. */
    quillmar_file_stamp trail[DEEPEST];
    size_t depth;
};

static const char* stored_type(const char* http_path)
{
    const char* extension = strrchr(http_path, '.');
    if (extension != NULL) {
        for (size_t row = 0; row < STORED_TYPE_COUNT; ++row) {
            if (strcmp(STORED_TYPES[row][0], extension) == 0) {
                return STORED_TYPES[row][1];
            }
        }
    }
    return "unknown";
}

#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
/* One problem line, "PATH: why", or "why" for the folder as a whole. */
static void add_problem(quillmar_folder* folder, const char* http_path, const char* format, ...)
{
    char why[QUILLMAR_ERROR_SIZE];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(why, sizeof why, format, arguments);
    va_end(arguments);
    char shown[QUILLMAR_DISPLAY_SIZE(QUILLMAR_FOLDER_LONGEST_PATH)];
    char line[sizeof shown + 2 + sizeof why];
    if (http_path != NULL) {
        quillmar_display_text(shown, sizeof shown, http_path, strlen(http_path));
        snprintf(line, sizeof line, "%s: %s", shown, why);
    } else {
        snprintf(line, sizeof line, "%s", why);
    }
    if (folder->problem_count == folder->problem_room) {
        uint32_t room = folder->problem_room > 0 ? folder->problem_room * 2 : 8;
        char** grown = realloc(folder->problems, room * sizeof *grown);
        if (grown == NULL) {
            folder->out_of_memory = 1;
            return;
        }
        folder->problems = grown;
        folder->problem_room = room;
    }
    char* copy = malloc(strlen(line) + 1);
    if (copy == NULL) {
        folder->out_of_memory = 1;
        return;
    }
    strcpy(copy, line);
    folder->problems[folder->problem_count++] = copy;
}

/* The folder's path and http_path, in memory the caller frees. */
static char* file_path_of(const quillmar_folder* folder, const char* http_path)
{
    size_t length = strlen(http_path);
    char* path = malloc(folder->root_length + length + 1);
    if (path != NULL) {
        memcpy(path, folder->root, folder->root_length);
        memcpy(path + folder->root_length, http_path, length + 1);
    }
    return path;
}

typedef struct name_list {
    char** names;
    size_t count;
    size_t room;
    int out_of_memory;
} name_list;

static int add_name(void* context, const char* name)
{
    name_list* list = context;
    if (list->count == list->room) {
        size_t room = list->room > 0 ? list->room * 2 : 16;
        char** grown = realloc(list->names, room * sizeof *grown);
        if (grown == NULL) {
            list->out_of_memory = 1;
            return 0;
        }
        list->names = grown;
        list->room = room;
    }
    char* copy = malloc(strlen(name) + 1);
    if (copy == NULL) {
        list->out_of_memory = 1;
        return 0;
    }
    strcpy(copy, name);
    list->names[list->count++] = copy;
    return 1;
}

static void free_names(name_list* list)
{
    for (size_t i = 0; i < list->count; ++i) {
        free(list->names[i]);
    }
    free(list->names);
}

static int compare_names(const void* left, const void* right)
{
    return strcmp(*(const char* const*)left, *(const char* const*)right);
}

static int same_stamp(const quillmar_file_stamp* a, const quillmar_file_stamp* b)
{
    return a->volume == b->volume && a->index == b->index && a->modified == b->modified && a->changed == b->changed;
}

static int on_trail(const quillmar_folder* folder, const quillmar_file_stamp* stamp)
{
    for (size_t i = 0; i < folder->depth; ++i) {
        if (folder->trail[i].volume == stamp->volume && folder->trail[i].index == stamp->index) {
            return 1;
        }
    }
    return 0;
}

/* Whether the link at file_path leads to a place in the folder. */
static int leads_inside(quillmar_folder* folder, const char* file_path)
{
    char why[QUILLMAR_ERROR_SIZE];
    char* real = quillmar_real_path(file_path, why, sizeof why);
    int inside = real != NULL && quillmar_path_within(real, folder->real_root);
    free(real);
    return inside;
}

static void add_document(quillmar_folder* folder, char* file_path, const quillmar_file* seen)
{
    if (folder->count == QUILLMAR_FOLDER_MAX_DOCUMENTS) {
        folder->too_many = 1;
        free(file_path);
        return;
    }
    if (folder->count == folder->room) {
        uint32_t room = folder->room > 0 ? folder->room * 2 : 64;
        folder_document* grown = realloc(folder->documents, room * sizeof *grown);
        if (grown == NULL) {
            folder->out_of_memory = 1;
            free(file_path);
            return;
        }
        folder->documents = grown;
        folder->room = room;
    }
    folder_document* document = &folder->documents[folder->count++];
    document->file_path = file_path;
    document->http_path = file_path + folder->root_length;
    document->content_type = stored_type(document->http_path);
    document->seen = *seen;
    folder->total += seen->length;
}

static int walk_failed(const quillmar_folder* folder)
{
    return folder->out_of_memory || folder->too_many;
}

static void walk(quillmar_folder* folder, const char* http_prefix);

/* One entry of a listed folder: a document, a folder walked in its place,
   or a problem. */
static void walk_entry(quillmar_folder* folder, const char* http_path)
{
    size_t length = strlen(http_path);
    char* file_path = file_path_of(folder, http_path);
    if (file_path == NULL) {
        folder->out_of_memory = 1;
        return;
    }
    quillmar_file seen;
    int is_link;
    int missing;
    char why[QUILLMAR_ERROR_SIZE];
    if (!quillmar_path_status(file_path, &seen, &is_link, &missing, why, sizeof why)) {
        /* Gone between the listing and now, as an editor's scratch files go: nothing to tell. */
        if (!missing) {
            add_problem(folder, http_path, "cannot read: %s; left out, and quillmar-link refuses it", why);
        }
        free(file_path);
        return;
    }
    if (length > QUILLMAR_HTTP_PATH_SIZE) {
        add_problem(folder, http_path, "longer than %u characters, which quillmar-link refuses",
                    QUILLMAR_HTTP_PATH_SIZE);
    }
    /* The linker stops at any entry once its archive is full, an empty folder too. */
    if (folder->count >= QUILLMAR_MAX_DOCUMENTS) {
        folder->past_link_limit = 1;
    }
    if (is_link && !leads_inside(folder, file_path)) {
        add_problem(folder, http_path, "a link that leads outside the folder; left out");
        free(file_path);
        return;
    }
    if (seen.kind == QUILLMAR_FILE_FOLDER) {
        if (on_trail(folder, &seen.stamp) || folder->depth == DEEPEST) {
            add_problem(folder, http_path, "a link to a folder it lies in; left out, and quillmar-link refuses it");
        } else {
            folder->trail[folder->depth++] = seen.stamp;
            walk(folder, http_path);
            --folder->depth;
        }
        free(file_path);
        return;
    }
    if (seen.kind != QUILLMAR_FILE_REGULAR) {
        add_problem(folder, http_path,
                    "not a regular file (a FIFO, socket or device); left out unopened, and quillmar-link refuses it");
        free(file_path);
        return;
    }
    if (seen.length > UINT32_MAX) {
        add_problem(folder, http_path, "%llu bytes, more than a document can hold; left out",
                    (unsigned long long)seen.length);
        free(file_path);
        return;
    }
    if (seen.length >= QUILLMAR_MAX_CONTENT_BYTES) {
        add_problem(folder, http_path, "%llu bytes, which quillmar-link refuses as too large",
                    (unsigned long long)seen.length);
    }
    add_document(folder, file_path, &seen);
}

/* The folder at http_prefix ("" for the folder itself), its names in byte
   order, each subfolder walked in its place. */
static void walk(quillmar_folder* folder, const char* http_prefix)
{
    char* listed = file_path_of(folder, http_prefix);
    if (listed == NULL) {
        folder->out_of_memory = 1;
        return;
    }
    name_list list = {NULL, 0, 0, 0};
    char why[QUILLMAR_ERROR_SIZE];
    int complete = quillmar_folder_list(listed, add_name, &list, why, sizeof why);
    free(listed);
    if (list.out_of_memory) {
        folder->out_of_memory = 1;
        free_names(&list);
        return;
    }
    if (!complete) {
        /* Only a subfolder gets here: the open lists the folder itself first. */
        add_problem(folder, http_prefix, "%s; its documents are left out, and quillmar-link refuses it", why);
        free_names(&list);
        return;
    }
    /* An empty folder's list is NULL, which qsort may not be given. */
    if (list.count > 1) {
        qsort(list.names, list.count, sizeof *list.names, compare_names);
    }
    for (size_t i = 0; i < list.count && !walk_failed(folder); ++i) {
        char http_path[QUILLMAR_FOLDER_LONGEST_PATH + 1];
        int length = snprintf(http_path, sizeof http_path, "%s/%s", http_prefix, list.names[i]);
        if (length < 0 || (size_t)length >= sizeof http_path) {
            char shown[QUILLMAR_DISPLAY_SIZE(QUILLMAR_FOLDER_LONGEST_PATH)];
            quillmar_display_text(shown, sizeof shown, http_path, strlen(http_path));
            add_problem(folder, NULL, "%s...: longer than %u characters; left out, and quillmar-link refuses it",
                        shown, QUILLMAR_FOLDER_LONGEST_PATH);
            continue;
        }
        walk_entry(folder, http_path);
    }
    free_names(&list);
}

#if defined(__GNUC__)
__attribute__((format(printf, 5, 6)))
#endif
static quillmar_status walk_failure(quillmar_status status, const char* path, char* error, size_t error_size,
                                    const char* format, ...)
{
    if (error == NULL || error_size == 0) {
        return status;
    }
    char name[QUILLMAR_ERROR_SIZE];
    quillmar_display_text(name, sizeof name, path, strlen(path));
    char why[QUILLMAR_ERROR_SIZE];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(why, sizeof why, format, arguments);
    va_end(arguments);
    snprintf(error, error_size, "%s: %s", name, why);
    return status;
}

quillmar_status quillmar_folder_walk(const char* path, quillmar_folder** opened, char* error, size_t error_size)
{
    *opened = NULL;
    if (path == NULL) {
        return walk_failure(QUILLMAR_CANNOT_OPEN, "", error, error_size, "cannot open: no path given");
    }
    quillmar_file seen;
    int is_link;
    int missing;
    char why[QUILLMAR_ERROR_SIZE];
    if (!quillmar_path_status(path, &seen, &is_link, &missing, why, sizeof why)) {
        return walk_failure(QUILLMAR_CANNOT_OPEN, path, error, error_size, "cannot open: %s", why);
    }
    if (seen.kind != QUILLMAR_FILE_FOLDER) {
        return walk_failure(QUILLMAR_CANNOT_OPEN, path, error, error_size, "cannot open: Not a directory");
    }
    quillmar_folder* folder = calloc(1, sizeof *folder);
    if (folder == NULL) {
        return walk_failure(QUILLMAR_OUT_OF_MEMORY, path, error, error_size, "not enough memory");
    }
    folder->root_length = strlen(path);
    folder->root = malloc(folder->root_length + 1);
    if (folder->root == NULL) {
        quillmar_folder_free(folder);
        return walk_failure(QUILLMAR_OUT_OF_MEMORY, path, error, error_size, "not enough memory");
    }
    strcpy(folder->root, path);
    folder->real_root = quillmar_real_path(path, why, sizeof why);
    if (folder->real_root == NULL) {
        quillmar_folder_free(folder);
        return walk_failure(QUILLMAR_CANNOT_OPEN, path, error, error_size, "cannot open: %s", why);
    }
    /* A subfolder that cannot be listed is a problem line; the folder
       itself, a failed open. */
    name_list probe = {NULL, 0, 0, 0};
    int listed = quillmar_folder_list(path, add_name, &probe, why, sizeof why);
    free_names(&probe);
    if (!listed) {
        quillmar_folder_free(folder);
        return walk_failure(QUILLMAR_CANNOT_OPEN, path, error, error_size, "%s", why);
    }

    folder->trail[folder->depth++] = seen.stamp;
    walk(folder, "");
    if (folder->count > QUILLMAR_MAX_DOCUMENTS) {
        add_problem(folder, NULL, "%u documents, more than the %u quillmar-link links", folder->count,
                    QUILLMAR_MAX_DOCUMENTS);
    } else if (folder->past_link_limit) {
        add_problem(folder, NULL, "an entry after %u documents, which quillmar-link refuses",
                    QUILLMAR_MAX_DOCUMENTS);
    }
    if (folder->total >= QUILLMAR_MAX_CONTENT_BYTES) {
        add_problem(folder, NULL, "the documents take %llu bytes, which quillmar-link refuses as too large",
                    (unsigned long long)folder->total);
    }
    if (folder->too_many) {
        quillmar_folder_free(folder);
        return walk_failure(QUILLMAR_CANNOT_OPEN, path, error, error_size, "cannot open: more than %u documents",
                            QUILLMAR_FOLDER_MAX_DOCUMENTS);
    }
    if (folder->out_of_memory) {
        quillmar_folder_free(folder);
        return walk_failure(QUILLMAR_OUT_OF_MEMORY, path, error, error_size, "not enough memory");
    }
    *opened = folder;
    return QUILLMAR_OK;
}

uint32_t quillmar_folder_count(const quillmar_folder* folder)
{
    return folder->count;
}

void quillmar_folder_document(const quillmar_folder* folder, uint32_t index, const char** http_path,
                              const char** content_type, uint32_t* size)
{
    const folder_document* document = &folder->documents[index];
    *http_path = document->http_path;
    *content_type = document->content_type;
    *size = (uint32_t)document->seen.length;
}

const char* quillmar_folder_name(const quillmar_folder* folder)
{
    return folder->root;
}

static const char CHANGED[] = "the file changed since the folder was opened";

static int unchanged(const quillmar_file* now, const quillmar_file* seen)
{
    return now->kind == QUILLMAR_FILE_REGULAR && now->length == seen->length && same_stamp(&now->stamp, &seen->stamp);
}

int64_t quillmar_folder_read(const quillmar_folder* folder, uint32_t index, uint64_t offset, void* buffer,
                             size_t size, char* why, size_t why_size)
{
    const folder_document* document = &folder->documents[index];
    /* Checked before the open, so that what replaced the file (a FIFO, a
       device) is never opened; again on the handle, which may be another
       file if the path changed meanwhile; and after the read. */
    quillmar_file file;
    int is_link;
    int missing;
    char reason[QUILLMAR_ERROR_SIZE];
    if (!quillmar_path_status(document->file_path, &file, &is_link, &missing, reason, sizeof reason)) {
        snprintf(why, why_size, "%s: %s", CHANGED, reason);
        return -1;
    }
    if (!unchanged(&file, &document->seen)) {
        snprintf(why, why_size, "%s", CHANGED);
        return -1;
    }
    if (!quillmar_file_open(document->file_path, &file, reason, sizeof reason)) {
        snprintf(why, why_size, "%s: %s", CHANGED, reason);
        return -1;
    }
    int64_t result = -1;
    if (!unchanged(&file, &document->seen)) {
        snprintf(why, why_size, "%s", CHANGED);
    } else {
        unsigned char* bytes = buffer;
        size_t done = 0;
        while (done < size) {
            int64_t got = quillmar_file_read_some(&file, offset + done, bytes + done, size - done, reason,
                                                  sizeof reason);
            if (got < 0) {
                snprintf(why, why_size, "cannot read the file: %s", reason);
                break;
            }
            if (got == 0) {
                snprintf(why, why_size, "%s: it ends early", CHANGED);
                break;
            }
            done += (size_t)got;
        }
        if (done == size) {
            if (!quillmar_file_refresh(&file, reason, sizeof reason)) {
                snprintf(why, why_size, "%s", reason);
            } else if (!unchanged(&file, &document->seen)) {
                snprintf(why, why_size, "%s while it was read", CHANGED);
            } else {
                result = (int64_t)size;
            }
        }
    }
    quillmar_file_close(&file);
    return result;
}

uint32_t quillmar_folder_problems(const quillmar_folder* folder)
{
    return folder->problem_count;
}

const char* quillmar_folder_problem_at(const quillmar_folder* folder, uint32_t index)
{
    return index < folder->problem_count ? folder->problems[index] : NULL;
}

void quillmar_folder_free(quillmar_folder* folder)
{
    if (folder == NULL) {
        return;
    }
    for (uint32_t i = 0; i < folder->count; ++i) {
        free(folder->documents[i].file_path);
    }
    free(folder->documents);
    for (uint32_t i = 0; i < folder->problem_count; ++i) {
        free(folder->problems[i]);
    }
    free(folder->problems);
    free(folder->root);
    free(folder->real_root);
    free(folder);
}
