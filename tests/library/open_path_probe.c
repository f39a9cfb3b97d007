/* open-path-probe: opens the file whose UTF-8 path comes on standard input
   (one line, taken as bytes: a Windows program's arguments arrive in the
   ANSI code page) with quillmar_open_path, and prints what it found or why
   not. Its output is the same bytes on every system, so the Windows build's
   can be compared with the Linux build's. */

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
    return status == QUILLMAR_OK ? 0 : 1;
}
