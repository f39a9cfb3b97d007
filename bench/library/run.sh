#!/usr/bin/env bash
# The archive library in use, measured in one run on one machine:
# - lookup time for each of 1023 documents through the index, against a
#   scan in header order (the peer), as a ratio;
# - a site in one executable (quillmar-serve with the example site linked
#   onto a copy of itself): time from exec to its "listening" line and its
#   resident memory, against quillmar-serve given the same archive as FILE.
#
# usage: bench/library/run.sh    (QUILLMAR_BUILD: the build folder, default build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/${QUILLMAR_BUILD:-build/release}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
cc -std=c99 -O2 -I"$prefix/include" "$root/bench/library/lookup.c" -L"$prefix/lib" -lquillmar-archive \
    -o "$work/lookup"
mkdir -p "$work/site/docs"
for i in $(seq 0 1022); do printf 'document %d\n' "$i" >"$work/site/docs/page-$i.html"; done
"$build/quillmar-link" "$work/site" "$work/1023.bin" >/dev/null
echo "lookup: $("$work/lookup" "$work/1023.bin" 200)"

serve=$(find "$build" -name quillmar-serve -type f -perm -u+x | head -n 1)
if [ -z "$serve" ]; then
    echo "no quillmar-serve in $build: the site measurement is skipped"
    exit 0
fi
cp "$serve" "$work/site-server"
"$build/quillmar-link" "$root/examples/site" "$work/site-server" >/dev/null
cp "$serve" "$work/quillmar-serve"
"$build/quillmar-link" "$root/examples/site" "$work/site.bin" >/dev/null
python3 - "$work/site-server" "$work/quillmar-serve" "$work/site.bin" <<'PY'
import statistics, subprocess, sys, time

def start(argv):
    began = time.perf_counter()
    server = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = server.stdout.readline()
    took = time.perf_counter() - began
    assert line.startswith(b"listening on"), line
    with open(f"/proc/{server.pid}/status") as status:
        rss = next(int(l.split()[1]) for l in status if l.startswith("VmRSS:"))
    server.terminate()
    server.wait()
    return took, rss

own, given = [], []
for _ in range(2):  # warm-up
    start([sys.argv[1], "--port", "0"]); start([sys.argv[2], sys.argv[3], "--port", "0"])
for _ in range(21):
    own.append(start([sys.argv[1], "--port", "0"]))
    given.append(start([sys.argv[2], sys.argv[3], "--port", "0"]))
ratios = [a[0] / b[0] for a, b in zip(own, given)]
print("site in one executable: exec to listening median %.2f ms, RSS median %d KiB"
      % (statistics.median(t for t, _ in own) * 1e3, statistics.median(r for _, r in own)))
print("quillmar-serve FILE:    exec to listening median %.2f ms, RSS median %d KiB"
      % (statistics.median(t for t, _ in given) * 1e3, statistics.median(r for _, r in given)))
print("one executable / FILE: median ratio %.2f (%.2f-%.2f)" % (statistics.median(ratios), min(ratios), max(ratios)))
PY
