#!/usr/bin/env bash
# The library's SHA-256 against sha256sum on the same bytes, in one run on
# one machine: quillmar-inspect list --sha256 over an archive of large
# documents, against sha256sum over the same documents extracted as files.
# Both read from the page cache; runs alternate after a warm-up, and the
# median of the per-pair time ratios is reported (below 1: ours is faster).
# The two outputs must also be the same lines.
#
# usage: bench/library/digest.sh [ROUNDS]   (QUILLMAR_BUILD: the build folder, default build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/${QUILLMAR_BUILD:-build/release}"
rounds=${1:-11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 4 documents of 64 MiB: large enough that start-up does not count.
mkdir -p "$work/site"
for i in 1 2 3 4; do head -c $((64 << 20)) /dev/urandom >"$work/site/part-$i.bin"; done
"$build/quillmar-link" "$work/site" "$work/site.bin" >/dev/null
"$build/quillmar-inspect" extract "$work/site.bin" "$work/out" >/dev/null

ours=$("$build/quillmar-inspect" list --sha256 "$work/site.bin")
theirs=$(cd "$work/out" && sha256sum part-1.bin part-2.bin part-3.bin part-4.bin)
if [ "$ours" != "$theirs" ]; then
    printf 'digests differ:\n%s\n---\n%s\n' "$ours" "$theirs" >&2
    exit 1
fi

python3 - "$build/quillmar-inspect" "$work" "$rounds" <<'PY'
import statistics, subprocess, sys, time

inspect, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
ours = [inspect, "list", "--sha256", work + "/site.bin"]
theirs = ["sha256sum"] + [f"part-{i}.bin" for i in range(1, 5)]

def timed(argv, cwd=None):
    began = time.perf_counter()
    subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - began

for _ in range(2):  # warm-up: both inputs in the page cache
    timed(ours); timed(theirs, work + "/out")
pairs = []
for _ in range(rounds):
    pairs.append((timed(ours), timed(theirs, work + "/out")))
ratios = [a / b for a, b in pairs]
mib = 256
print("quillmar_document_sha256 (quillmar-inspect list --sha256): median %.0f MiB/s"
      % (mib / statistics.median(a for a, _ in pairs)))
print("sha256sum:                                               median %.0f MiB/s"
      % (mib / statistics.median(b for _, b in pairs)))
print("ours / sha256sum over %d pairs: median ratio %.2f (%.2f-%.2f)"
      % (rounds, statistics.median(ratios), min(ratios), max(ratios)))
PY
