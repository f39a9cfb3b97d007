// quillmar-prepare SOURCE STAGE: a folder ready to link, with compressed
// twins beside the documents that gain from them.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "prepare_plan.h"
#include "stage_run.h"
#include "tool_messages.h"
#include "tool_version.h"

const char* const TOOL_NAME = "quillmar-prepare";
const char* const USAGE_TEXT =
    "usage: quillmar-prepare [--min-gain PERCENT[,BYTES]] [--keep-maps] [--dot-files]\n"
    "                        [--exclude GLOB]... SOURCE STAGE\n"
    "       quillmar-prepare --help | --version\n";

int main(int argc, char** argv)
{
    // The version request is handled before anything else on the command line.
    if (asks_for_version(argc, argv)) {
        return print_version();
    }
    // --help is honoured only as the sole argument; anywhere else it reaches the parser and is
    // refused as an unknown option.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE_TEXT, stdout);
        return 0;
    }
    prepare_options options;
    // argv + 1 skips the program name, as parse_prepare_options expects.
    std::string fault = parse_prepare_options(std::vector<std::string>(argv + 1, argv + argc), &options);
    if (!fault.empty()) {
        usage_error("%s", fault.c_str());
    }
    // The exit status of the whole run becomes the process's.
    return run_prepare(options);
}
