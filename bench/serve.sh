#!/usr/bin/env bash
# Compares quillmar-serve with nginx (Debian nginx-light) serving the same
# documents on loopback, in one run, alternating the two for every case:
#   page16   a 4 KiB page over 16 connections
#   page256  the same page over 256 connections (also p99 latency)
#   big16    a 40 MiB document over 16 connections
#   slow     a plain GET while 1,000 idle connections and 64 connections
#            trickling a header byte per second are open
# and the servers' CPU time per request (which varies less than throughput
# on a busy machine) and peak resident memory. nginx gets the documents
# extracted from the same archive with quillmar-inspect, sendfile on, one
# worker per core and an access log like ours. Needs wrk, nginx, curl and
# python3.
#
#   bash bench/serve.sh [--rounds N] [--seconds S]
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLMAR_BUILD=${QUILLMAR_BUILD:-build/release}
source scripts/serve-helpers.sh
rounds=3
seconds=5
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: bash bench/serve.sh [--rounds N] [--seconds S]" >&2; exit 2 ;;
  esac
done
inspect=$QUILLMAR_BUILD/quillmar-inspect
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "bench/serve.sh needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=
cleanup() {
  kill_server
  [ -z "$nginx_pid" ] || kill -TERM "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site"
python3 -c 'import sys; sys.stdout.write(("<p>" + "x" * 60 + "</p>\n") * 61 + "<!-- end -->\n" + " " * 14)' \
  >"$work/site/page.html"
head -c $((40 << 20)) /dev/urandom >"$work/site/big.bin"
"$QUILLMAR_BUILD/quillmar-link" "$work/site" "$work/site.bin" >/dev/null
"$inspect" extract "$work/site.bin" "$work/root" >/dev/null
chmod -R a+rX "$work/root"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# quillmar-serve, logging to a file like nginx.
start_server "$work/site.bin" "$work/ours.log"
ours_pid=$server_pid
ours_port=${server_url##*:}
ours_port=${ours_port%/}

nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  access_log $work/nginx-access.log;
  types { text/html html; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$nginx_port backlog=1024;
    root $work/root;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>"$work/nginx-start.err" &
nginx_pid=$!
sleep 1
for url in "http://127.0.0.1:$ours_port/page.html" "http://127.0.0.1:$nginx_port/page.html"; do
  curl --silent --fail --max-time 10 -o "$work/check" "$url" || { echo "no answer from $url" >&2; exit 1; }
  cmp -s "$work/check" "$work/site/page.html" || { echo "wrong page from $url" >&2; exit 1; }
done

# Peak resident memory, sampled between runs and read at the end.
rss_kib() { # PID...: the sum of VmRSS
  local total=0 pid kib
  for pid in "$@"; do
    kib=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}
# shellcheck disable=SC2046 # the children's process IDs, one word each
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }
ours_peak=0
nginx_peak=0
sample_memory() {
  local r
  r=$(rss_kib "$ours_pid"); [ "$r" -le "$ours_peak" ] || ours_peak=$r
  # shellcheck disable=SC2046 # process IDs, one word each
  r=$(rss_kib $(nginx_pids)); [ "$r" -le "$nginx_peak" ] || nginx_peak=$r
}

# The CPU time (clock ticks, user and system, all threads) the peer's
# processes have used so far. Throughput swings with whatever else runs on
# the machine; the server's CPU time per request says what an answer costs.
cpu_ticks() { # PID...
  local total=0 pid fields
  for pid in "$@"; do
    read -r -a fields <"/proc/$pid/stat" 2>/dev/null || continue
    # Fields 14 and 15 (utime, stime); the name in field 2 has no spaces here.
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}
peer_pids() { if [ "$1" = nginx ]; then nginx_pids; else echo "$ours_pid"; fi; }
ticks_per_second=$(getconf CLK_TCK)

# run_wrk PEER CASE CONNECTIONS PATH: appends "case peer rps p99_ms cpu_ms_per_request" to results.
run_wrk() {
  local port=$ours_port
  [ "$1" = nginx ] && port=$nginx_port
  local ticks_before
  # shellcheck disable=SC2046 # process IDs, one word each
  ticks_before=$(cpu_ticks $(peer_pids "$1"))
  wrk -t2 -c"$3" -d"${seconds}s" --timeout 10s --latency "http://127.0.0.1:$port$4" >"$work/wrk.txt" 2>&1 &
  local wrk_pid=$!
  sleep $((seconds / 2))
  sample_memory
  wait "$wrk_pid"
  local ticks_after
  # shellcheck disable=SC2046 # process IDs, one word each
  ticks_after=$(cpu_ticks $(peer_pids "$1"))
  if grep -qE 'Non-2xx|Socket errors: connect [1-9]|read [1-9]|timeout [1-9]' "$work/wrk.txt"; then
    echo "$1 $2: errors:" >&2
    grep -E 'Non-2xx|Socket errors' "$work/wrk.txt" >&2
  fi
  local rps p99
  rps=$(sed -n 's/^Requests\/sec: *//p' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } print v }' "$work/wrk.txt")
  local requests cpu
  requests=$(awk '/requests in/ { print $1 }' "$work/wrk.txt")
  cpu=$(python3 -c "print(($ticks_after - $ticks_before) * 1000 / $ticks_per_second / max(int('${requests:-0}'), 1))")
  echo "$2 $1 $rps $p99 $cpu" >>"$work/results"
}

: >"$work/results"
for round in $(seq "$rounds"); do
  for case in "page16 16 /page.html" "page256 256 /page.html" "big16 16 /big.bin"; do
    # shellcheck disable=SC2086 # the case's words
    set -- $case
    # Alternate which peer goes first from round to round.
    if [ $((round % 2)) -eq 1 ]; then order="ours nginx"; else order="nginx ours"; fi
    for peer in $order; do
      run_wrk "$peer" "$1" "$2" "$3"
    done
  done
done

# A plain GET under 1,000 idle and 64 slow-header connections.
cat >"$work/slow.py" <<'PY'
import socket, subprocess, sys, time
port, samples = int(sys.argv[1]), int(sys.argv[2])
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(1000)]
slow = [socket.create_connection(("127.0.0.1", port)) for _ in range(64)]
for s in slow:
    s.send(b"GET /page.html HTTP/1.1\r\nHost: x\r\nX-Slow: ")
times = []
for i in range(samples):
    for s in slow:
        try:
            s.send(b"a")
        except OSError:
            pass
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "60", "-w", "%{http_code} %{time_total}",
                          "http://127.0.0.1:%d/page.html" % port], capture_output=True, text=True).stdout.split()
    times.append(float(out[1]) * 1000 if out and out[0] == "200" else float("inf"))
    time.sleep(1)
times.sort()
print("%.2f %.2f" % (times[len(times) // 2], times[-1]))
PY
for peer in ours nginx; do
  port=$ours_port
  [ "$peer" = nginx ] && port=$nginx_port
  echo "slow $peer $(python3 "$work/slow.py" "$port" 8)" >>"$work/results"
  sample_memory
done

# Memory before and after 200 requests with a 1 MiB header each:
# libmicrohttpd must refuse them and give the memory back.
cat >"$work/huge.py" <<'PY'
import socket, sys
port = int(sys.argv[1])
header = b"GET /page.html HTTP/1.1\r\nHost: x\r\nX-Huge: " + b"h" * (1 << 20) + b"\r\n\r\n"
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(header)
    except OSError:
        pass
    try:
        s.recv(100)
    except OSError:
        pass
    s.close()
PY
sleep 1
ours_before_huge=$(rss_kib "$ours_pid")
python3 "$work/huge.py" "$ours_port"
sleep 1
ours_after_huge=$(rss_kib "$ours_pid")
sample_memory

python3 - "$work/results" "$rounds" "$seconds" "$ours_peak" "$nginx_peak" "$ours_before_huge" "$ours_after_huge" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
rounds, seconds, ours_peak, nginx_peak = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
before_huge, after_huge = int(sys.argv[6]), int(sys.argv[7])
def values(case, peer, column):
    return [float(r[column]) for r in rows if r[0] == case and r[1] == peer]
print("| case | quillmar-serve req/s | nginx req/s | ratio (median of rounds) | min | max | server CPU per request, ours / nginx |")
print("|---|---|---|---|---|---|---|")
names = {"page16": "4 KiB page, 16 connections", "page256": "4 KiB page, 256 connections",
         "big16": "40 MiB document, 16 connections"}
for case in ("page16", "page256", "big16"):
    ours, theirs = values(case, "ours", 2), values(case, "nginx", 2)
    ratios = [a / b for a, b in zip(ours, theirs) if b > 0]
    cpu_ours, cpu_theirs = statistics.median(values(case, "ours", 4)), statistics.median(values(case, "nginx", 4))
    print("| %s | %.0f | %.0f | %.2f | %.2f | %.2f | %.3f / %.3f ms |" % (names[case], statistics.median(ours),
          statistics.median(theirs), statistics.median(ratios), min(ratios), max(ratios), cpu_ours, cpu_theirs))
ours, theirs = values("page256", "ours", 3), values("page256", "nginx", 3)
print()
print("- p99 latency at 256 connections: quillmar-serve %.2f ms, nginx %.2f ms (ratio %.2f)" %
      (statistics.median(ours), statistics.median(theirs), statistics.median(ours) / max(statistics.median(theirs), 1e-9)))
for peer, name in (("ours", "quillmar-serve"), ("nginx", "nginx")):
    slow = [r for r in rows if r[0] == "slow" and r[1] == peer][0]
    print("- plain GET under 1,000 idle + 64 slow-header connections, %s: median %s ms, worst %s ms" % (name, slow[2], slow[3]))
print("- peak resident memory: quillmar-serve %.1f MiB, nginx (master and workers) %.1f MiB" %
      (ours_peak / 1024, nginx_peak / 1024))
print("- quillmar-serve's resident memory before and after 200 requests with a 1 MiB header: %.1f MiB, %.1f MiB" %
      (before_huge / 1024, after_huge / 1024))
print("- %s rounds of %s s per case, peers alternated" % (rounds, seconds))
PY

# Resident memory after bursts of 9,000 connections, each open at once with
# a GET and then closed: what the server keeps of them afterwards.
cat >"$work/burst.py" <<'PY'
import resource, selectors, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
held, answered = [], 0
for _ in range(count):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    held.append(s)
selector = selectors.DefaultSelector()
for s in held:
    selector.register(s, selectors.EVENT_WRITE)
pending, give_up = count, time.time() + 60
while pending and time.time() < give_up:
    for key, events in selector.select(1):
        s = key.fileobj
        if events & selectors.EVENT_WRITE:
            try:
                s.send(b"GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n")
                selector.modify(s, selectors.EVENT_READ)
                continue
            except OSError:
                pass
        else:
            try:
                answered += s.recv(65536).startswith(b"HTTP/1.1 200")
            except OSError:
                pass
        selector.unregister(s)
        pending -= 1
for s in held:
    s.close()
print(answered)
PY
burst_rss=$(rss_kib "$ours_pid")
burst_answered=
for _ in 1 2 3; do
  burst_answered="$burst_answered $(python3 "$work/burst.py" "$ours_port" 9000)"
  sleep 1
  burst_rss="$burst_rss $(rss_kib "$ours_pid")"
done
python3 - "$burst_rss" "$burst_answered" <<'PY'
import sys
kib = [int(k) for k in sys.argv[1].split()]
print("- quillmar-serve's resident memory before and after each of 3 bursts of 9,000 connections "
      "(answered: %s): %s MiB" % (", ".join(sys.argv[2].split()), ", ".join("%.1f" % (k / 1024) for k in kib)))
PY
