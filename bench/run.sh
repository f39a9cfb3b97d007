#!/usr/bin/env bash
# Builds the optimised linker and compares it with cat and tar on this machine.
#
#   bash bench/run.sh [--before GIT-REF] [bench.py options]
#
# --before builds the linker of GIT-REF (main, say) the same way, in a
# temporary folder, and times it in the same run as the baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
baseline_args=()
if [ "${1:-}" = "--before" ]; then
    before=$(mktemp -d)
    trap 'rm -rf "$before"' EXIT
    git archive "$2" | tar -x -C "$before"
    cmake -S "$before" --preset release >/dev/null
    cmake --build "$before/build/release" --target quillmar-link >/dev/null
    baseline_args=(--baseline "$before/build/release/quillmar-link")
    shift 2
fi
cmake --preset release >/dev/null
cmake --build --preset release --target quillmar-link >/dev/null
# The ways of copying that the linker chose among, timed on their own.
c++ -O2 -std=c++17 bench/copy_methods.cpp -o build/release/copy_methods
python3 bench/bench.py --linker build/release/quillmar-link --copy-methods build/release/copy_methods \
    "${baseline_args[@]}" "$@"
