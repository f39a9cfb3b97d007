#!/usr/bin/env python3
"""Times quillmar-link against peers doing the same work, in one run.

Runs are alternated (ours, peer, ours, peer, ...) with a warm page cache, and
the median of the per-pair ratios is reported together with min and max.
Peak memory comes from /usr/bin/time -v, system calls from strace -c.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def make_tree(root, count, size, seed):
    os.makedirs(root)
    block = bytes((i * 31 + seed) & 0xFF for i in range(65536))
    for i in range(count):
        with open(os.path.join(root, "doc%04d.bin" % i), "wb") as out:
            left = size
            while left:
                chunk = block[: min(left, len(block))]
                out.write(chunk)
                left -= len(chunk)


def timed(command, output):
    """command: an argv list, or a shell command line (which pays for the shell)."""
    if os.path.exists(output):
        os.remove(output)
    start = time.perf_counter()
    subprocess.run(command, shell=isinstance(command, str), check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def compare(name, ours, peers, output, rounds):
    """ours: argv; peers: {label: shell command or argv}. Prints median ratios."""
    for _ in range(2):  # warm the page cache and the binaries
        timed(ours, output)
        for command in peers.values():
            timed(command, output)
    ratios = {label: [] for label in peers}
    ours_times = []
    for _ in range(rounds):
        for label, command in peers.items():
            t_ours = timed(ours, output)
            t_peer = timed(command, output)
            ours_times.append(t_ours)
            ratios[label].append(t_ours / t_peer)
    print("%s: ours median %.1f ms" % (name, 1000 * statistics.median(ours_times)))
    results = {}
    for label, values in ratios.items():
        med = statistics.median(values)
        results[label] = med
        print("  vs %-28s ratio median %.3f  (min %.3f, max %.3f, %d pairs)"
              % (label, med, min(values), max(values), len(values)))
    return results


def file_system(path):
    """The file system's type as the kernel names it: on XFS or btrfs, cat > may share blocks (reflink)."""
    for command in (["findmnt", "-n", "-o", "FSTYPE", "-T", path], ["stat", "-f", "-c", "%T", path]):
        try:
            result = subprocess.run(command, capture_output=True, text=True)
        except FileNotFoundError:
            continue
        if result.returncode == 0 and result.stdout.strip():
            return result.stdout.strip()
    return "unknown"


def peak_memory_kib(command):
    result = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr)
    return int(match.group(1))


def syscall_counts(command, workdir):
    """{system call name: calls}, with "total" among them, from strace -c."""
    trace = os.path.join(workdir, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", trace] + command, stdout=subprocess.DEVNULL, check=True)
    counts = {}
    with open(trace) as lines:
        for line in lines:
            fields = line.split()
            if len(fields) < 5 or not re.fullmatch(r"[\d.]+", fields[0]):
                continue
            # % time, seconds, usecs/call, calls, [errors,] name
            counts[fields[-1]] = int(fields[3])
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--linker", required=True)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--large-mib", type=int, default=96)
    parser.add_argument("--baseline", help="another build of quillmar-link to compare with, in the same run")
    parser.add_argument("--copy-methods", help="the copy_methods program: time each way of copying too")
    args = parser.parse_args()
    linker = os.path.abspath(args.linker)
    baseline = os.path.abspath(args.baseline) if args.baseline else None

    work = tempfile.mkdtemp(prefix="quillmar-bench-")
    try:
        large = os.path.join(work, "large")
        small = os.path.join(work, "small")
        one = os.path.join(work, "one")
        most = os.path.join(work, "most")
        make_tree(large, 4, args.large_mib * MIB, 1)
        make_tree(small, 1000, 16 * 1024, 2)
        make_tree(one, 1, 16 * 1024, 3)
        make_tree(most, 1023, 16 * 1024, 4)
        out = os.path.join(work, "out.bin")
        files = " ".join(sorted(os.path.join(large, n) for n in os.listdir(large)))

        def with_baseline(peers, tree):
            if baseline:
                # Started like ours, without a shell in between.
                peers["baseline linker"] = [baseline, tree, out]
            return peers

        print("machine: %s, %d cores; file system of the trees: %s"
              % (os.uname().release, os.cpu_count(), file_system(work)))
        if args.copy_methods:
            # The same layout as the linker's (documents at 4 + 80 x N, unaligned),
            # each way of copying against the kernel's own copy (cat >).
            for method in ("copy_file_range", "splice", "mmap_pwrite", "read_pwrite"):
                compare("copy by %s (4 x %d MiB)" % (method, args.large_mib),
                        [args.copy_methods, method, out] + sorted(os.path.join(large, n) for n in os.listdir(large)),
                        {"cat files > out (kernel copy)": "cat %s > %s" % (files, out)}, out, args.rounds)
        compare("large documents (4 x %d MiB)" % args.large_mib, [linker, large, out],
                with_baseline({"cat files >> out": "cat %s >> %s" % (files, out),
                               "cat files > out (kernel copy)": "cat %s > %s" % (files, out)}, large),
                out, args.rounds)
        compare("small documents (1000 x 16 KiB)", [linker, small, out],
                with_baseline({"tar -cf": "tar -cf %s -C %s ." % (out, small)}, small), out, args.rounds)
        if baseline:
            # A run's fixed costs (start-up, opening and locking the target) show most here.
            compare("one document (16 KiB)", [linker, one, out], with_baseline({}, one), out, args.rounds)

        for label, tree in (("1 document", one), ("1023 documents", most)):
            if os.path.exists(out):
                os.remove(out)
            print("peak memory, %s: %d KiB" % (label, peak_memory_kib([linker, tree, out])))

        if shutil.which("strace"):
            counts = {}
            for label, tree in (("one", one), ("small", small)):
                if os.path.exists(out):
                    os.remove(out)
                counts[label] = syscall_counts([linker, tree, out], work)
            per_document = {name: (counts["small"].get(name, 0) - counts["one"].get(name, 0)) / 999
                            for name in counts["small"]}
            print("system calls: %d for 1 document, %d for 1000 documents: %.2f per extra document"
                  % (counts["one"]["total"], counts["small"]["total"], per_document.pop("total")))
            print("  " + ", ".join("%s %.2f" % (name, value)
                                   for name, value in sorted(per_document.items(), key=lambda kv: -kv[1])
                                   if value >= 0.005))
            if baseline:
                if os.path.exists(out):
                    os.remove(out)
                theirs = syscall_counts([baseline, one, out], work)
                ours = counts["one"]
                changed = {name: ours.get(name, 0) - theirs.get(name, 0) for name in set(ours) | set(theirs)}
                print("system calls for 1 document, baseline linker: %d, ours: %d; by call: %s"
                      % (theirs["total"], ours["total"],
                         ", ".join("%s %+d" % (name, value) for name, value in sorted(changed.items())
                                   if value != 0 and name != "total")))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
