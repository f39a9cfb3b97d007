#pragma once

// Runs the linker as a separate process, as a user would.

#include <string>
#include <vector>

#include "support/process.h"

// The command that starts the linker: program_command of QUILLMAR_LINK.
std::vector<std::string> linker_command();
bool linker_is_native();
// The command runs a Windows build (its program ends in ".exe"), under Wine
// or another layer that hands Ctrl-C on as a console event.
bool linker_is_windows();
// The Linux build, whatever QUILLMAR_LINK says.
std::string native_linker();

// The linker, started through linker_command().
class linker_process : public child_process {
public:
    explicit linker_process(const std::vector<std::string>& args, const run_options& options = {});
};

run_result run_linker(const std::vector<std::string>& args, const run_options& options = {});

// Links folder into target; fails the test when the linker does.
void link_tree(const std::string& folder, const std::string& target);
