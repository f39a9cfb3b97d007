#!/usr/bin/env bash
# Load test for quillmar-serve on loopback, run on the optimised build: links
# the example site, serves it on a free port and has wrk fetch all of its
# documents over 16 connections for a few seconds. Any socket error, timeout
# or answer other than 200 fails the run; the rate is printed, never judged,
# because the machines are shared.
set -euo pipefail
cd "$(dirname "$0")/.."
keep_going=1 # every check runs; the count of failures decides
source scripts/checks.sh
source scripts/serve-helpers.sh

seconds=${LOAD_SECONDS:-5}
work=$(mktemp -d)
trap 'kill_server; rm -rf "$work"' EXIT

"$QUILLMAR_BUILD/quillmar-link" examples/site "$work/site.bin" >/dev/null
start_server "$work/site.bin" "$work/serve.log"

wrk -t2 -c16 -d"${seconds}s" --timeout 10s --latency -s scripts/example-site-paths.lua "$server_url" | tee "$work/wrk.txt"
stop_server

if grep -E 'Socket errors|Non-2xx' "$work/wrk.txt"; then
  fail "wrk saw socket errors or answers other than 2xx (above)"
fi
requests=$(sed -n 's/^ *\([0-9][0-9]*\) requests in .*/\1/p' "$work/wrk.txt")
if [ -z "$requests" ] || [ "$requests" -eq 0 ]; then
  fail "wrk reported no requests"
fi
# The server's own view: one line per request after the first, all 200,
# unless the log could not keep up and says how many lines it dropped.
logged=$(awk 'NR > 1 && /^quillmar-serve: / { next } NR > 1' "$work/serve.log" | wc -l)
dropped=$(awk '/^quillmar-serve: [0-9]+ log lines dropped/ { n += $2 } END { print n + 0 }' "$work/serve.log")
not_ok=$(awk 'NR > 1 && !/^quillmar-serve: / && $9 != 200' "$work/serve.log" | wc -l)
if [ $((logged + dropped)) -lt "${requests:-0}" ] || [ "$not_ok" -ne 0 ]; then
  fail "server logged $logged requests (and dropped $dropped lines), $not_ok of them not 200"
fi

rate=$(sed -n 's/^Requests\/sec: *//p' "$work/wrk.txt")
p50=$(sed -n 's/^ *50% *//p' "$work/wrk.txt")
p99=$(sed -n 's/^ *99% *//p' "$work/wrk.txt")
echo "load: ${requests:-0} requests in ${seconds} s over 16 connections, ${rate:-?} requests/s," \
  "latency p50 ${p50:-?} p99 ${p99:-?}, server logged $logged (dropped $dropped), $not_ok not 200," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
if [ "$failures" -ne 0 ]; then
  echo "load test FAILED" >&2
  exit 1
fi
