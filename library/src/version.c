/*
 * Returns the library's version string, the QUILLMAR_VERSION constant from the public header.
 */
#include <quillmar/archive.h>

const char* quillmar_version(void)
{
    return QUILLMAR_VERSION;
}
