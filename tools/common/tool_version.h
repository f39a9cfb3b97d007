#pragma once

// `TOOL --version`: the tool's name and the project's version on standard
// output, the same text for every companion tool.

// True when the command line is exactly `TOOL --version`.
bool asks_for_version(int argc, char** argv);

// Prints "TOOL VERSION"; returns the exit status (1 if standard output
// could not take it).
int print_version();
