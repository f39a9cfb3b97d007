#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# the archive library on whole target files (corpus grown from seeds that
# quillmar-link produced, one of them holding 1023 documents), then extract's
# path checks and the display escaping on lists of paths.
# Exits non-zero when a fuzzer finds a crash, a leak, a sanitizer report or
# an input that hangs; the input is left in build/fuzz/artifacts/.
#
# usage: scripts/fuzz-archive.sh [SECONDS]    (default 60, for each target)
set -euo pipefail

seconds="${1:-60}"
case "$seconds" in
  '' | *[!0-9]*)
    echo "usage: $0 [SECONDS]" >&2
    exit 2
    ;;
esac

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

cmake --preset fuzz
cmake --build --preset fuzz

artifacts="$root/build/fuzz/artifacts"
mkdir -p "$artifacts"

# Corpora live in the build tree and keep growing from run to run; the
# committed seeds are copied in every time so they never start empty.
fuzz() {
  local program=$1 seeds=$2 max_len=$3
  local corpus
  corpus="$root/build/fuzz/corpus/$(basename "$program")"
  mkdir -p "$corpus"
  cp "$seeds"/* "$corpus"/
  "$program" \
    -max_total_time="$seconds" \
    -max_len="$max_len" \
    -timeout=10 \
    -print_final_stats=1 \
    -artifact_prefix="$artifacts/$(basename "$program")-" \
    "$corpus"
}

# An archive of 1023 documents takes 81,852 bytes of headers alone.
fuzz "$root/build/fuzz/quillmar_archive_fuzzer" "$root/library/fuzz/seeds" 131072
fuzz "$root/build/fuzz/quillmar_paths_fuzzer" "$root/tools/inspect/fuzz/seeds" 8192
