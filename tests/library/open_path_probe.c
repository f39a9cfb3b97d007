/* open-path-probe: opens the file whose UTF-8 path comes on standard input
   (one line, taken as bytes: a Windows program's arguments arrive in the
   ANSI code page) with quillmar_open_path, and prints what it found or why
   not; then opens it again without a map and prints each document's
   position, size and digest as read through the file. Its output is the
   same bytes on every system, so the Windows build's can be compared with
   the Linux build's. */

#include <quillmar/archive.h>

#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(void)
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    char path[4096];
    if (fgets(path, sizeof path, stdin) == NULL) {
        return 2;
    }
    path[strcspn(path, "\n")] = '\0';
    quillmar_archive* archive = NULL;
    char error[QUILLMAR_ERROR_SIZE];
    quillmar_status status = quillmar_open_path(path, &archive, error, sizeof error);
    if (status == QUILLMAR_OK) {
        printf("%u documents\n", (unsigned)quillmar_count(archive));
    } else {
        printf("status %d: %s\n", (int)status, error);
    }
    quillmar_close(archive);

    quillmar_status unmapped_status = quillmar_open_unmapped(path, &archive, error, sizeof error);
    if (unmapped_status != status) {
        printf("unmapped: status %d: %s\n", (int)unmapped_status, error);
    }
    for (uint32_t i = 0; i < quillmar_count(archive); ++i) {
        const quillmar_document* document = quillmar_document_at(archive, i);
        unsigned char digest[32];
        if (!quillmar_document_read_sha256(archive, document, digest, error, sizeof error)) {
            printf("unmapped: %s\n", error);
            continue;
        }
        printf("%s %llu %u ", document->http_path, (unsigned long long)quillmar_document_position(archive, document),
               (unsigned)document->size);
        for (size_t j = 0; j < sizeof digest; ++j) {
            printf("%02x", digest[j]);
        }
        printf("\n");
    }
    quillmar_close(archive);
    return status == QUILLMAR_OK ? 0 : 1;
}
