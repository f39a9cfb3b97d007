/* app: carries its site in its own executable, where quillmar_add_site in
   CMakeLists.txt puts it after every link.

       app          says how many documents it carries and where
       app PATH     writes the document at PATH to standard output */

#include <quillmar/archive.h>

#include <stdio.h>

int main(int argc, char** argv)
{
    char error[QUILLMAR_ERROR_SIZE];
    quillmar_archive* site = quillmar_open_self(error, sizeof error);
    if (site == NULL) {
        fprintf(stderr, "app: %s\n", error);
        return 1;
    }
    int status = 0;
    if (argc < 2) {
        printf("%lu documents %s\n", (unsigned long)quillmar_count(site),
               quillmar_place_name(quillmar_archive_place(site)));
    } else {
        const quillmar_document* page = quillmar_find(site, argv[1]);
        if (page == NULL) {
            fprintf(stderr, "app: no document %s\n", argv[1]);
            status = 1;
        } else if (fwrite(page->data, 1, page->size, stdout) != page->size) {
            status = 1;
        }
    }
    if (fflush(stdout) != 0) {
        status = 1;
    }
    quillmar_close(site);
    return status;
}
