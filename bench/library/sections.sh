#!/usr/bin/env bash
# Opening an ELF file of many sections, in one run on one machine:
# quillmar-inspect verify on a program of 65,536 sections (the count held in
# section 0, as ELF has it for that many) whose last named section .qsite
# holds a site, sparse up to 1 GiB, against verify on the same archive
# appended to a plain file. Runs alternate after a warm-up, and the median
# of the per-pair time ratios is reported: what walking the largest section
# table the reader accepts costs over a file whose end holds the archive.
#
# usage: bench/library/sections.sh [ROUNDS]   (QUILLMAR_BUILD: the build folder, default build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/${QUILLMAR_BUILD:-build/release}"
rounds=${1:-11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/site"
printf '<p>hello</p>\n' >"$work/site/index.html"
"$build/quillmar-link" "$work/site" "$work/site.qar" >/dev/null
cp "$work/site.qar" "$work/plain.bin"

python3 - "$work/site.qar" "$work/many.elf" <<'PY'
import struct, sys

site = open(sys.argv[1], "rb").read()
count = 65536
names = b"\0.qsite\0.shstrtab\0"
# The sections' bytes sit past a hole, so the file is 1 GiB on a sparse file system.
data_at = 1 << 30
names_at = data_at + len(site)
table_at = (names_at + len(names) + 7) // 8 * 8

def section(name, kind, offset, size, link):
    return struct.pack("<IIQQQQIIQQ", name, kind, 0, 0, offset, size, link, 0, 1, 0)

header = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
header += struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0, 0, table_at, 0, 64, 56, 0, 64, 0, 0xFFFF)
with open(sys.argv[2], "wb") as out:
    out.write(header)
    out.seek(data_at)
    out.write(site + names)
    out.seek(table_at)
    out.write(section(0, 0, 0, count, count - 1))
    out.write(bytes(64 * (count - 3)))
    out.write(section(1, 1, data_at, len(site), 0))
    out.write(section(8, 3, names_at, len(names), 0))
PY

"$build/quillmar-inspect" verify "$work/many.elf"
"$build/quillmar-inspect" verify "$work/plain.bin"

python3 - "$build/quillmar-inspect" "$work" "$rounds" <<'PY'
import statistics, subprocess, sys, time

inspect, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])

def timed(path):
    began = time.perf_counter()
    subprocess.run([inspect, "verify", path], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - began

for _ in range(2):  # warm-up
    timed(f"{work}/many.elf"); timed(f"{work}/plain.bin")
many, plain = [], []
for _ in range(rounds):
    many.append(timed(f"{work}/many.elf"))
    plain.append(timed(f"{work}/plain.bin"))
ratios = [a / b for a, b in zip(many, plain)]
print("65,536 sections: verify median %.2f ms; the archive at a plain file's end: %.2f ms"
      % (statistics.median(many) * 1e3, statistics.median(plain) * 1e3))
print("many sections / plain: median ratio %.2f (%.2f-%.2f, %d pairs)"
      % (statistics.median(ratios), min(ratios), max(ratios), rounds))
PY
