#!/usr/bin/env bash
# Every test, the way CI runs it on Debian 12. The shell tests are ctest
# tests with labels (tests/CMakeLists.txt); the ci test preset runs all but
# the slow ones, which come after it by label, on the same build.
set -euo pipefail
cd "$(dirname "$0")/.."

# What this machine lacks; the manual pages and the shell scripts.
bash scripts/install-test-deps.sh
bash scripts/lint.sh
# The server's HTTP engine, built once from Debian's source.
bash scripts/build-microhttpd.sh linux
# The optimised build and its suite, the install and load scripts included.
cmake --workflow --preset ci
# The slow ones: restarts behind nginx, Chromium, the Debian packages, the
# Windows build under Wine, a user's project through strip, install and
# signing. One label at a time, so that none is missing.
for label in replicas browser package windows pipeline; do
  ctest --test-dir build/ci -L "^$label\$" --no-tests=error --output-on-failure
done
# The suite under AddressSanitizer and UndefinedBehaviorSanitizer, and under
# ThreadSanitizer; then a bounded fuzzing run.
cmake --workflow --preset asan
cmake --workflow --preset tsan
bash scripts/fuzz-archive.sh "${QUILLMAR_FUZZ_SECONDS:-60}"
