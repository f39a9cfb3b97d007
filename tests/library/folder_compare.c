/* folder-compare FOLDER ARCHIVE: opens FOLDER with quillmar_open_folder and
   the archive quillmar-link made of it, and prints every way the two
   differ: count, order, paths, stored and served types, sizes, bytes,
   digests, lookups and the twin chosen for several Accept-Encoding values.
   Prints "same N documents" and exits 0 when they agree; the folder's
   problem lines, if any, come first. */

#include <quillmar/archive.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int differences;

static void differ(const char* what, const char* path, const char* folder_value, const char* archive_value)
{
    printf("%s differs for %s: folder %s, archive %s\n", what, path, folder_value != NULL ? folder_value : "(none)",
           archive_value != NULL ? archive_value : "(none)");
    ++differences;
}

/* The whole document, or NULL with the reason printed. */
static unsigned char* read_all(const quillmar_archive* archive, const quillmar_document* document, const char* which)
{
    char error[QUILLMAR_ERROR_SIZE];
    /* malloc(0) may return NULL, so an empty document asks for one byte; otherwise a zero-size
       document would be reported as out of memory. */
    unsigned char* bytes = malloc(document->size > 0 ? document->size : 1);
    if (bytes == NULL) {
        printf("%s: out of memory\n", which);
        ++differences;
        return NULL;
    }
    /* In pieces of an odd size, as a server reads. */
    uint64_t done = 0;
    /* Each call asks for at most 1000 bytes at offset done. For example, a 5000-byte document
       takes reads at 0, 1000, 2000, 3000 and 4000, and a shorter return just advances done by what
       came. */
    while (done < document->size) {
        int64_t got = quillmar_document_read(archive, document, done, bytes + done, 1000, error, sizeof error);
        /* A zero return before the end would loop forever, so it counts as a failure like a
           negative one. Only a negative return leaves its reason in error. */
        if (got <= 0) {
            printf("%s: %s\n", which, got < 0 ? error : "a read gave nothing");
            ++differences;
            free(bytes);
            return NULL;
        }
        done += (uint64_t)got;
    }
    return bytes;
}

static void compare_document(const quillmar_archive* folder, const quillmar_archive* linked, uint32_t index)
{
    const quillmar_document* ours = quillmar_document_at(folder, index);
    const quillmar_document* theirs = quillmar_document_at(linked, index);
    /* The archive's path names the document in every message and is the key for both handles'
       lookups below. */
    const char* path = theirs->http_path;
    char error[QUILLMAR_ERROR_SIZE];
    /* Once paths differ, the remaining checks would compare unrelated documents, so this index
       stops after one line. */
    if (strcmp(ours->http_path, theirs->http_path) != 0) {
        differ("path", path, ours->http_path, theirs->http_path);
        return;
    }
    if (strcmp(ours->content_type, theirs->content_type) != 0) {
        differ("stored type", path, ours->content_type, theirs->content_type);
    }
    /* The stored content_type is compared above; here the type each handle serves, from
       quillmar_media_type, must agree as well. */
    if (strcmp(quillmar_media_type(ours), quillmar_media_type(theirs)) != 0) {
        differ("type", path, quillmar_media_type(ours), quillmar_media_type(theirs));
    }
    /* A folder document must carry no data pointer, because its bytes come only through reads. A
       size mismatch or a mapped folder document ends the comparison, printing for example "13
       mapped" against "13". */
    if (ours->size != theirs->size || ours->data != NULL) {
        char a[32];
        char b[32];
        snprintf(a, sizeof a, "%u%s", (unsigned)ours->size, ours->data != NULL ? " mapped" : "");
        snprintf(b, sizeof b, "%u", (unsigned)theirs->size);
        differ("size", path, a, b);
        return;
    }
    /* Only the folder side's lookup is checked here: finding the path must return this very
       document pointer. */
    if (quillmar_find(folder, path) != ours) {
        differ("lookup", path, "another document", "this one");
    }
    unsigned char* our_bytes = read_all(folder, ours, "folder");
    unsigned char* their_bytes = read_all(linked, theirs, "archive");
    /* The bytes are compared only when both reads succeeded; a failed read has already printed and
       counted its own line. */
    if (our_bytes != NULL && their_bytes != NULL && memcmp(our_bytes, their_bytes, ours->size) != 0) {
        differ("bytes", path, "its own", "others");
    }
    free(our_bytes);
    free(their_bytes);
    unsigned char our_digest[32];
    unsigned char their_digest[32];
    /* The || short-circuits, so the archive's digest is not taken when the folder's fails. Either
       failure's reason is in the shared error buffer. */
    if (!quillmar_document_read_sha256(folder, ours, our_digest, error, sizeof error) ||
        !quillmar_document_read_sha256(linked, theirs, their_digest, error, sizeof error)) {
        printf("digest of %s: %s\n", path, error);
        ++differences;
    } else if (memcmp(our_digest, their_digest, sizeof our_digest) != 0) {
        differ("digest", path, "its own", "another");
    }

    /* NULL stands for a request without the header and "" for an empty one; "br;q=0" refuses br by
       HTTP's quality rule. */
    static const char* const ACCEPTED[] = {NULL, "", "gzip", "br", "gzip, br", "br;q=0, gzip", "*", "identity"};
    for (size_t i = 0; i < sizeof ACCEPTED / sizeof ACCEPTED[0]; ++i) {
        quillmar_choice a;
        quillmar_choice b;
        quillmar_find_for(folder, path, ACCEPTED[i], &a);
        quillmar_find_for(linked, path, ACCEPTED[i], &b);
        char what[80];
        snprintf(what, sizeof what, "choice for Accept-Encoding \"%s\"", ACCEPTED[i] != NULL ? ACCEPTED[i] : "(none)");
        /* Choices are compared by the chosen document's path, because the two handles hand out
           different document pointers. */
        if (strcmp(a.document->http_path, b.document->http_path) != 0) {
            differ(what, path, a.document->http_path, b.document->http_path);
        }
        /* Codings agree when both are NULL or both are equal strings, and the varies flags must
           match too. Any mismatch prints both codings, with NULL shown as "(none)". */
        if ((a.coding == NULL) != (b.coding == NULL) || (a.coding != NULL && strcmp(a.coding, b.coding) != 0) ||
            a.varies != b.varies) {
            differ(what, path, a.coding, b.coding);
        }
    }
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: folder-compare FOLDER ARCHIVE\n");
        return 2;
    }
    char error[QUILLMAR_ERROR_SIZE];
    quillmar_archive* folder = NULL;
    quillmar_archive* linked = NULL;
    if (quillmar_open_folder(argv[1], &folder, error, sizeof error) != QUILLMAR_OK) {
        printf("folder: %s\n", error);
        return 1;
    }
    /* The archive is opened without a map, so its documents, like the folder's, are read only
       through quillmar_document_read. */
    if (quillmar_open_unmapped(argv[2], &linked, error, sizeof error) != QUILLMAR_OK) {
        printf("archive: %s\n", error);
        quillmar_close(folder);
        return 1;
    }
    /* Folder problems print before any comparison, and each one counts as a difference. */
    for (uint32_t i = 0; i < quillmar_folder_problem_count(folder); ++i) {
        printf("problem: %s\n", quillmar_folder_problem(folder, i));
        ++differences;
    }
    uint32_t count = quillmar_count(linked);
    /* On a count mismatch only the shared prefix of indexes is compared. For example, a folder of
       18 against an archive of 17 compares indexes 0 to 16. */
    if (quillmar_count(folder) != count) {
        printf("count differs: folder %u, archive %u\n", (unsigned)quillmar_count(folder), (unsigned)count);
        ++differences;
        if (quillmar_count(folder) < count) {
            count = quillmar_count(folder);
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        compare_document(folder, linked, i);
    }
    if (quillmar_find(folder, "/no such document") != NULL) {
        printf("a missing path was found\n");
        ++differences;
    }
    quillmar_close(folder);
    quillmar_close(linked);
    /* count may have been lowered above, but it is printed only when nothing differed, and then
       the two counts were equal. */
    if (differences == 0) {
        printf("same %u documents\n", (unsigned)count);
    }
    return differences == 0 ? 0 : 1;
}
