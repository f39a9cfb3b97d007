/* app: carries its site in its own executable, where quillmar_add_site in
   CMakeLists.txt puts it after every link.

       app          says how many documents it reads and where from
       app PATH     writes the document at PATH to standard output

   A Debug build reads the site's folder instead, as it is now: the folder
   that QUILLMAR_SITE_FOLDER names, else the one the site is linked from
   (APP_SITE_FOLDER, which quillmar_add_site defines in Debug builds only).
   QUILLMAR_SITE_FOLDER set but empty reads the linked site. */

#include <quillmar/archive.h>

#include <stdio.h>
#include <stdlib.h>

#ifdef APP_SITE_FOLDER
static const char* site_folder(void)
{
    const char* named = getenv("QUILLMAR_SITE_FOLDER");
    return named != NULL ? named : APP_SITE_FOLDER;
}
#else
static const char* site_folder(void)
{
    return NULL;
}
#endif

int main(int argc, char** argv)
{
    char error[QUILLMAR_ERROR_SIZE];
    const char* folder = site_folder();
    int from_folder = folder != NULL && *folder != '\0';
    quillmar_archive* site = NULL;
    quillmar_status opened = from_folder ? quillmar_open_folder(folder, &site, error, sizeof error)
                                         : quillmar_open_executable(&site, error, sizeof error);
    if (opened != QUILLMAR_OK) {
        fprintf(stderr, "app: %s\n", error);
        return 1;
    }
    for (uint32_t index = 0; index < quillmar_folder_problem_count(site); ++index) {
        fprintf(stderr, "app: %s\n", quillmar_folder_problem(site, index));
    }
    int status = 0;
    if (argc < 2) {
        printf("%lu documents ", (unsigned long)quillmar_count(site));
        if (from_folder) {
            printf("in folder %s\n", folder);
        } else {
            printf("%s\n", quillmar_place_name(quillmar_archive_place(site)));
        }
    } else {
        const quillmar_document* page = quillmar_find(site, argv[1]);
        if (page == NULL) {
            fprintf(stderr, "app: no document %s\n", argv[1]);
            status = 1;
        }
        /* A folder's documents are read from their files; a linked site's
           the same way, from the program. */
        char buffer[16384];
        uint64_t offset = 0;
        while (page != NULL && offset < page->size) {
            int64_t got = quillmar_document_read(site, page, offset, buffer, sizeof buffer, error, sizeof error);
            if (got <= 0) {
                fprintf(stderr, "app: %s\n", got < 0 ? error : "the document ends early");
                status = 1;
                break;
            }
            if (fwrite(buffer, 1, (size_t)got, stdout) != (size_t)got) {
                status = 1;
                break;
            }
            offset += (uint64_t)got;
        }
    }
    if (fflush(stdout) != 0) {
        status = 1;
    }
    quillmar_close(site);
    return status;
}
