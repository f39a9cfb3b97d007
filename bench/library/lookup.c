/* Lookup time for every document of an archive, through the library's
   index (quillmar_find) and through its peer, a scan of the documents in
   header order as a server without an index would make.
   usage: lookup FILE ROUNDS */

#define _POSIX_C_SOURCE 200809L

#include <quillmar/archive.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void)
{
    struct timespec moment;
    clock_gettime(CLOCK_MONOTONIC, &moment);
    return (double)moment.tv_sec + (double)moment.tv_nsec / 1e9;
}

/* The scan compares paths in header order and stops at the first match, the same document
   quillmar_find returns for a shared path. It costs up to count comparisons per lookup. */
static const quillmar_document* scan(const quillmar_archive* archive, const char* path)
{
    for (uint32_t i = 0; i < quillmar_count(archive); ++i) {
        const quillmar_document* document = quillmar_document_at(archive, i);
        if (strcmp(document->http_path, path) == 0) {
            return document;
        }
    }
    return NULL;
}

int main(int argc, char** argv)
{
    char error[QUILLMAR_ERROR_SIZE];
    /* The archive is opened only when exactly two arguments are given; error is filled only then,
       which is why the message below chooses between the two. */
    quillmar_archive* archive = argc == 3 ? quillmar_open(argv[1], error, sizeof error) : NULL;
    if (archive == NULL) {
        fprintf(stderr, "usage: lookup FILE ROUNDS (%s)\n", argc == 3 ? error : "wrong arguments");
        return 2;
    }
    long rounds = atol(argv[2]);
    uint32_t count = quillmar_count(archive);
    unsigned long found = 0;
    double started = now();
    for (long r = 0; r < rounds; ++r) {
        for (uint32_t i = 0; i < count; ++i) {
            /* Every lookup asks for a document's own path. found counts both passes, so it reaches
               2 × rounds × count when every lookup succeeds. */
            found += quillmar_find(archive, quillmar_document_at(archive, i)->http_path) != NULL;
        }
    }
    double indexed = now() - started;
    started = now();
    for (long r = 0; r < rounds; ++r) {
        for (uint32_t i = 0; i < count; ++i) {
            found += scan(archive, quillmar_document_at(archive, i)->http_path) != NULL;
        }
    }
    double scanned = now() - started;
    /* The product is taken in double so it cannot overflow. For example, 1000 rounds of 1023
       documents make 1,023,000 lookups. */
    double lookups = (double)rounds * count;
    printf("%u documents, %lu found: index %.1f ns a lookup, %.3f ms for all %u; scan %.1f ns; index/scan %.4f\n",
           count, found, indexed / lookups * 1e9, indexed / rounds * 1e3, count, scanned / lookups * 1e9,
           indexed / scanned);
    quillmar_close(archive);
    return 0;
}
