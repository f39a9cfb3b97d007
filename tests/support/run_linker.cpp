/*
 * Starts the linker under test through the same process helpers, using the command that
 * QUILLMAR_LINK gives or else the built path QUILLMAR_LINK_PATH.
 */
#include "support/run_linker.h"

#include <gtest/gtest.h>

#include <cstdlib>

std::vector<std::string> linker_command()
{
    return program_command("QUILLMAR_LINK", QUILLMAR_LINK_PATH);
}

bool linker_is_native()
{
    // This matches the test in program_command, so a native linker means linker_command() is
    // exactly the built path.
    const char* configured = std::getenv("QUILLMAR_LINK");
    return configured == nullptr || *configured == '\0';
}

bool linker_is_windows()
{
    return command_is_windows(linker_command());
}

std::string native_linker()
{
    return QUILLMAR_LINK_PATH;
}

static std::vector<std::string> linker_argv(const std::vector<std::string>& args)
{
    std::vector<std::string> words = linker_command();
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

linker_process::linker_process(const std::vector<std::string>& args, const run_options& options)
    : child_process(linker_argv(args), options)
{
}

run_result run_linker(const std::vector<std::string>& args, const run_options& options)
{
    return run_program(linker_argv(args), options);
}

void link_tree(const std::string& folder, const std::string& target)
{
    run_result linked = run_linker({folder, target});
    // A fatal assertion returns from link_tree only; the calling test goes on unless it checks
    // HasFatalFailure.
    ASSERT_EQ(linked.exit_status, 0) << linked.out << linked.err;
}
