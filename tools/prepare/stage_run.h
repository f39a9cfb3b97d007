#pragma once

// One run of quillmar-prepare: reads SOURCE, checks it against the linker's
// limits, builds the stage in a temporary folder beside STAGE and puts it in
// STAGE's place. Returns the exit status.

#include "prepare_plan.h"

int run_prepare(const prepare_options& options);
