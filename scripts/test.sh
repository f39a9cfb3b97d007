#!/usr/bin/env bash
# Builds and runs every test, after installing what this machine lacks: the
# manual pages' lint; the optimised build with the suite, the archive library
# installed into a temporary prefix with its example built against it out of
# tree, and the server's load, restart (behind nginx and without) and browser
# tests; the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer and under ThreadSanitizer;
# a bounded fuzzing run of the archive library and extract's path checks; the
# Debian package checked from an unpacked root; then the suite against the
# Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-test-deps.sh
bash scripts/lint-man.sh
cmake --workflow --preset ci
bash scripts/test-install.sh
bash scripts/test-serve-load.sh
bash scripts/test-serve-replicas.sh
bash scripts/test-browser.sh
cmake --workflow --preset asan
cmake --workflow --preset tsan
bash scripts/fuzz-archive.sh "${QUILLMAR_FUZZ_SECONDS:-60}"
bash scripts/test-package.sh
# The Windows build, cross-compiled and run against the same suite under Wine.
bash scripts/test-windows.sh
