/* read-self: a program that carries its own documents. Link a folder onto
   the built program, then ask it for its documents:

       quillmar-link site read-self
       ./read-self               lists every document
       ./read-self /index.html   writes that document to standard output */

#include <quillmar/archive.h>

#include <stdio.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv)
{
#ifdef _WIN32
    /* A document is bytes: a text-mode stdout would turn each LF into CR LF. */
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    char error[QUILLMAR_ERROR_SIZE];
    quillmar_archive* archive = quillmar_open_self(error, sizeof error);
    if (archive == NULL) {
        fprintf(stderr, "read-self: %s\n", error);
        return 1;
    }

    int status = 0;
    if (argc < 2) {
        for (uint32_t i = 0; i < quillmar_count(archive); ++i) {
            const quillmar_document* document = quillmar_document_at(archive, i);
            printf("%s %s %lu\n", document->http_path, document->content_type, (unsigned long)document->size);
        }
    } else {
        /* The lookup goes through an index: no scan, and no copy of the data. */
        const quillmar_document* document = quillmar_find(archive, argv[1]);
        if (document == NULL) {
            fprintf(stderr, "read-self: no document %s\n", argv[1]);
            status = 1;
        } else if (fwrite(document->data, 1, document->size, stdout) != document->size) {
            status = 1;
        }
    }
    if (fflush(stdout) != 0) {
        fprintf(stderr, "read-self: cannot write to standard output\n");
        status = 1;
    }
    /* Every document pointer dies here. */
    quillmar_close(archive);
    return status;
}
