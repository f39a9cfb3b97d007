#!/usr/bin/env bash
# Builds the optimised linker and compares it with cat and tar on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target quillmar-link >/dev/null
# The ways of copying that the linker chose among, timed on their own.
c++ -O2 -std=c++17 bench/copy_methods.cpp -o build/release/copy_methods
python3 bench/bench.py --linker build/release/quillmar-link --copy-methods build/release/copy_methods "$@"
