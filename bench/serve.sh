#!/usr/bin/env bash
# Compares quillmar-serve with nginx (Debian nginx-light) serving the same
# documents on loopback, in one run, alternating the two for every case:
#   page16   a 4 KiB page over 16 connections
#   page256  the same page over 256 connections (also p99 latency)
#   big16    a 40 MiB document over 16 connections
#   slow     a plain GET while 1,000 idle connections and 64 connections
#            trickling a header byte per second are open
# the first three over HTTP and again over HTTPS (TLS 1.3, one self-signed
# EC P-256 certificate for both, both on TLS_AES_128_GCM_SHA256), and the
# servers' CPU time per request (which varies less than throughput on a busy
# machine) and peak resident memory. nginx gets the documents extracted from
# the same archive with quillmar-inspect, sendfile on, one worker per core
# and an access log like ours. Needs wrk, nginx, curl, openssl and python3.
#
#   bash bench/serve.sh [--rounds N] [--https-rounds N] [--seconds S]
#                       [--only http|https] [--before BUILD]
#
# --before runs a second quillmar-serve (BUILD/quillmar-serve, an earlier
# build) as a third peer in the same rounds, so that a change is measured
# against the build before it under the same load.
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLMAR_BUILD=${QUILLMAR_BUILD:-build/release}
source scripts/serve-helpers.sh
rounds=3
https_rounds=5
seconds=5
only=
before=
usage="usage: bash bench/serve.sh [--rounds N] [--https-rounds N] [--seconds S] [--only http|https] [--before BUILD]"
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --https-rounds) https_rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
case $only in
  "") ;;
  http) https_rounds=0 ;;
  https) rounds=0 ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
if [ -n "$before" ] && [ ! -x "$before/quillmar-serve" ]; then
  echo "no quillmar-serve in $before" >&2
  exit 2
fi
inspect=$QUILLMAR_BUILD/quillmar-inspect
for tool in wrk nginx curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "bench/serve.sh needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=
declare -A port pid
cleanup() {
  kill_server
  local key
  for key in "${!pid[@]}"; do
    [ "$key" = nginx ] || kill -KILL "${pid[$key]}" 2>/dev/null || true
  done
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

# One self-signed EC P-256 certificate for both servers.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem"

# quillmar-serve, logging to a file like nginx: once over HTTP and once over
# HTTPS (and the same for the build before, when given).
url_port() { local p=${1##*:}; echo "${p%/}"; }
start_server "$work/site.bin" "$work/ours.log"
ours_pid=$server_pid
ours_port=$(url_port "$server_url")
pid[ours-http]=$server_pid port[ours-http]=$ours_port
start_server "$work/site.bin" "$work/ours-tls.log" --cert "$work/cert.pem" --key "$work/key.pem"
pid[ours-https]=$server_pid port[ours-https]=$(url_port "$server_url")
peers="ours nginx"
if [ -n "$before" ]; then
  peers="ours nginx before"
  start_listening "$work/before.log" "$before/quillmar-serve" "$work/site.bin" --port 0
  pid[before-http]=$server_pid port[before-http]=$(url_port "$server_url")
  start_listening "$work/before-tls.log" "$before/quillmar-serve" "$work/site.bin" --port 0 \
    --cert "$work/cert.pem" --key "$work/key.pem"
  pid[before-https]=$server_pid port[before-https]=$(url_port "$server_url")
fi
# kill_server ends the last one started; the others are ended by cleanup.
server_pid=

nginx_port=$(free_port)
nginx_tls_port=$(free_port)
port[nginx-http]=$nginx_port port[nginx-https]=$nginx_tls_port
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
  server {
    listen 127.0.0.1:$nginx_tls_port ssl backlog=1024;
    root $work/root;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>"$work/nginx-start.err" &
nginx_pid=$!
sleep 1
for key in "${!port[@]}"; do
  url="${key##*-}://127.0.0.1:${port[$key]}/page.html"
  curl --silent --fail --insecure --max-time 10 -o "$work/check" "$url" || { echo "no answer from $url" >&2; exit 1; }
  cmp -s "$work/check" "$work/site/page.html" || { echo "wrong page from $url" >&2; exit 1; }
done
# What each server negotiates with a client that offers every TLS 1.3 suite
# (wrk's OpenSSL offers the same ones).
: >"$work/negotiated"
for peer in $peers; do
  suite=$(openssl s_client -connect "127.0.0.1:${port[$peer-https]}" -tls1_3 </dev/null 2>/dev/null |
    sed -n 's/^New, \(.*\)$/\1/p')
  echo "- HTTPS, $peer: ${suite:-no handshake}" >>"$work/negotiated"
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
peer_pids() { # PEER SCHEME
  if [ "$1" = nginx ]; then nginx_pids; else echo "${pid[$1-$2]}"; fi
}
ticks_per_second=$(getconf CLK_TCK)

# run_wrk PEER SCHEME CASE CONNECTIONS PATH: appends
# "case scheme peer rps p99_ms cpu_ms_per_request" to results.
run_wrk() {
  local scheme=$2
  set -- "$1" "$3" "$4" "$5"
  local ticks_before
  # shellcheck disable=SC2046 # process IDs, one word each
  ticks_before=$(cpu_ticks $(peer_pids "$1" "$scheme"))
  wrk -t2 -c"$3" -d"${seconds}s" --timeout 10s --latency "$scheme://127.0.0.1:${port[$1-$scheme]}$4" \
    >"$work/wrk.txt" 2>&1 &
  local wrk_pid=$!
  sleep $((seconds / 2))
  sample_memory
  wait "$wrk_pid"
  local ticks_after
  # shellcheck disable=SC2046 # process IDs, one word each
  ticks_after=$(cpu_ticks $(peer_pids "$1" "$scheme"))
  if grep -qE 'Non-2xx|Socket errors: connect [1-9]|read [1-9]|timeout [1-9]' "$work/wrk.txt"; then
    echo "$1 $scheme $2: errors:" >&2
    grep -E 'Non-2xx|Socket errors' "$work/wrk.txt" >&2
  fi
  local rps p99
  rps=$(sed -n 's/^Requests\/sec: *//p' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } print v }' "$work/wrk.txt")
  local requests cpu
  requests=$(awk '/requests in/ { print $1 }' "$work/wrk.txt")
  cpu=$(python3 -c "print(($ticks_after - $ticks_before) * 1000 / $ticks_per_second / max(int('${requests:-0}'), 1))")
  echo "$2 $scheme $1 $rps $p99 $cpu" >>"$work/results"
}

# rotate WORDS N: the words turned left N times.
rotate() {
  local -a words
  read -r -a words <<<"$1"
  local n=$(($2 % ${#words[@]}))
  echo "${words[@]:n}" "${words[@]:0:n}"
}

: >"$work/results"
for scheme in http https; do
  scheme_rounds=$rounds
  [ "$scheme" = http ] || scheme_rounds=$https_rounds
  for round in $(seq "$scheme_rounds"); do
    for case in "page16 16 /page.html" "page256 256 /page.html" "big16 16 /big.bin"; do
      # shellcheck disable=SC2086 # the case's words
      set -- $case
      # Which peer goes first changes from round to round.
      for peer in $(rotate "$peers" $((round - 1))); do
        run_wrk "$peer" "$scheme" "$1" "$2" "$3"
      done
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
ours_before_huge=0
ours_after_huge=0
if [ "$rounds" -gt 0 ]; then
  for peer in ours nginx; do
    echo "slow x $peer $(python3 "$work/slow.py" "${port[$peer-http]}" 8)" >>"$work/results"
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
fi
ours_tls_peak=$(rss_kib "${pid[ours-https]}")

cat "$work/negotiated"
echo
python3 - "$work/results" "$rounds" "$https_rounds" "$seconds" "$ours_peak" "$nginx_peak" "$ours_before_huge" \
  "$ours_after_huge" "$ours_tls_peak" "$peers" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
rounds, https_rounds, seconds = sys.argv[2], sys.argv[3], sys.argv[4]
ours_peak, nginx_peak, before_huge, after_huge, tls_rss = (int(a) for a in sys.argv[5:10])
peers = sys.argv[10].split()
names = {"page16": "4 KiB page, 16 connections", "page256": "4 KiB page, 256 connections",
         "big16": "40 MiB document, 16 connections"}
def values(case, scheme, peer, column):
    return [float(r[column]) for r in rows if r[0] == case and r[1] == scheme and r[2] == peer]
def median(case, scheme, peer, column):
    v = values(case, scheme, peer, column)
    return statistics.median(v) if v else float("nan")
def ratios(case, scheme, peer, column):
    return [a / b for a, b in zip(values(case, scheme, peer, column), values(case, scheme, "nginx", column)) if b > 0]
for scheme in ("http", "https"):
    if not values("page16", scheme, "nginx", 3):
        continue
    for peer in [p for p in peers if p != "nginx"]:
        who = "quillmar-serve" if peer == "ours" else "the build before"
        print("%s, %s against nginx (per round ours / nginx; medians, in brackets min-max):" % (scheme.upper(), who))
        print()
        print("| case | req/s, ours | req/s, nginx | req/s ratio | p99 ratio | CPU per request, ours / nginx | CPU ratio |")
        print("|---|---|---|---|---|---|---|")
        for case in ("page16", "page256", "big16"):
            cells = []
            for column in (3, 4, 5):
                r = ratios(case, scheme, peer, column)
                cells.append("%.2f (%.2f-%.2f)" % (statistics.median(r), min(r), max(r)) if r else "-")
            print("| %s | %.0f | %.0f | %s | %s | %.3f / %.3f ms | %s |" % (
                names[case], median(case, scheme, peer, 3), median(case, scheme, "nginx", 3), cells[0], cells[1],
                median(case, scheme, peer, 5), median(case, scheme, "nginx", 5), cells[2]))
        print()
if int(rounds) > 0:
    ours, theirs = median("page256", "http", "ours", 4), median("page256", "http", "nginx", 4)
    print("- HTTP p99 latency at 256 connections: quillmar-serve %.2f ms, nginx %.2f ms (ratio %.2f)" %
          (ours, theirs, ours / max(theirs, 1e-9)))
    for peer, name in (("ours", "quillmar-serve"), ("nginx", "nginx")):
        slow = [r for r in rows if r[0] == "slow" and r[2] == peer][0]
        print("- plain GET under 1,000 idle + 64 slow-header connections, %s: median %s ms, worst %s ms" %
              (name, slow[3], slow[4]))
    print("- peak resident memory: quillmar-serve %.1f MiB, nginx (master and workers) %.1f MiB" %
          (ours_peak / 1024, nginx_peak / 1024))
    print("- quillmar-serve's resident memory before and after 200 requests with a 1 MiB header: %.1f MiB, %.1f MiB" %
          (before_huge / 1024, after_huge / 1024))
print("- quillmar-serve over HTTPS, resident memory at the end: %.1f MiB" % (tls_rss / 1024))
print("- %s HTTP and %s HTTPS rounds of %s s per case, the order of the peers rotated" % (rounds, https_rounds, seconds))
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
