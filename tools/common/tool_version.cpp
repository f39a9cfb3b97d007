/*
 * Recognises a command line that asks only for --version and prints the tool's name and version,
 * returning exit status 1 when standard output fails.
 */
#include "tool_version.h"

#include "tool_messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool asks_for_version(int argc, char** argv)
{
    return argc == 2 && std::strcmp(argv[1], "--version") == 0;
}

int print_version()
{
    if (std::printf("%s %s\n", TOOL_NAME, QUILLMAR_VERSION) < 0 || std::fflush(stdout) != 0) {
        complain("cannot write to standard output: %s", std::strerror(errno));
        return 1;
    }
    return 0;
}
