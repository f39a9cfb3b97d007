#!/usr/bin/env bash
# Builds and runs every test, after installing what this machine lacks: the
# manual pages' lint; the optimised build with the suite, the archive library
# installed into a temporary prefix with its C and C++ examples built
# against it out of tree, and the server's load, restart (behind nginx and
# without) and browser tests; the whole suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer and under ThreadSanitizer;
# a bounded fuzzing run of the archive library and extract's path checks; the
# two Debian packages checked from unpacked roots; then the suite against the
# Windows build under Wine; then a user's project through strip, install and
# signing, on Linux and Windows.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-test-deps.sh
bash scripts/lint-man.sh
bash scripts/lint-format.sh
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
# A user's project with quillmar_add_site through strip, install and signing.
bash scripts/test-pipeline.sh
