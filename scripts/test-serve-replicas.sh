#!/usr/bin/env bash
# Restarts without an outage, on loopback, on the optimised build:
# 1. a port taken over directly: under wrk load, a new server starts on the
#    same port with --reuse-port and the old one gets SIGTERM, three times
#    over; no connection may fail and no answer may be other than 200;
# 2. three copies of one self-serving executable behind nginx, restarted
#    one at a time the same way under wrk load through nginx, which is told
#    not to retry elsewhere, so that a failed takeover shows as an error;
#    a tag from one replica gets 304 from the others.
# Rates are printed, never judged: the machines are shared.
set -euo pipefail
cd "$(dirname "$0")/.."
keep_going=1 # every check runs; the count of failures decides
source scripts/checks.sh
source scripts/serve-helpers.sh

seconds=${LOAD_SECONDS:-8}
work=$(mktemp -d)
pids=()
nginx_pid=
cleanup() {
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  # nginx's master takes its workers with it on SIGTERM, not on SIGKILL.
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_replica EXECUTABLE LOG PORT: starts it on PORT with --reuse-port;
# once it listens, sets replica_pid and replica_port.
start_replica() {
  start_listening "$2.out" "$1" --port "$3" --reuse-port --drain 30 --log "$2"
  pids+=("$server_pid")
  replica_pid=$server_pid
  replica_port=${server_url##*:}
  replica_port=${replica_port%/}
}

# stop_replica PID: SIGTERM, and it must drain and end with status 0.
stop_replica() {
  stop_server "$1" || fail "a replica did not stop cleanly"
}

# load_during NAME URL: wrk on URL in the background for the run's seconds,
# its report in NAME.txt; sets load_pid.
load_during() {
  wrk -t2 -c16 -d"${seconds}s" --timeout 10s -s scripts/example-site-paths.lua "$2" >"$work/$1.txt" 2>&1 &
  load_pid=$!
}

# load_requests NAME: waits for the load, shows its report and fails on any
# socket error or answer other than 2xx; sets load_count to how many
# requests it made.
load_requests() {
  wait "$load_pid"
  cat "$work/$1.txt"
  if grep -qE 'Socket errors|Non-2xx' "$work/$1.txt"; then
    fail "$1: $(grep -E 'Socket errors|Non-2xx' "$work/$1.txt" | tr '\n' ' ')"
  fi
  local requests
  requests=$(sed -n 's/^ *\([0-9][0-9]*\) requests in .*/\1/p' "$work/$1.txt")
  [ "${requests:-0}" -gt 0 ] || fail "$1: wrk reported no requests"
  load_count=${requests:-0}
}

# A quarter of the load's time, between restarts.
pause() {
  sleep "$(awk -v s="$seconds" 'BEGIN { print s / 4 }')"
}

# One self-serving executable, and copies of it with its times, as a deploy
# to several machines would make them.
cp "$QUILLMAR_BUILD/quillmar-serve" "$work/site-server"
"$QUILLMAR_BUILD/quillmar-link" examples/site "$work/site-server" >/dev/null
for i in 1 2 3; do
  mkdir "$work/replica$i"
  cp -p "$work/site-server" "$work/replica$i/site-server"
done

# 1. A direct takeover, three times, under load on the port.
start_replica "$work/site-server" "$work/direct0.log" 0
old=$replica_pid
port=$replica_port
load_during direct "http://127.0.0.1:$port"
for round in 1 2 3; do
  pause
  start_replica "$work/site-server" "$work/direct$round.log" "$port"
  stop_replica "$old"
  old=$replica_pid
done
load_requests direct
direct_requests=$load_count
stop_replica "$old"
for round in 1 2 3; do
  [ -s "$work/direct$round.log" ] || fail "direct takeover: the server started in round $round answered nothing"
done

# 2. Three replicas behind nginx, restarted one at a time under load.
replica_pids=()
replica_ports=()
for i in 1 2 3; do
  start_replica "$work/replica$i/site-server" "$work/replica$i.0.log" 0
  replica_pids+=("$replica_pid")
  replica_ports+=("$replica_port")
done

# A tag from one replica is current on the others: the same bytes give the
# same tag, and copies made with their times give the same Last-Modified.
tag=$(curl --silent --max-time 20 -D - -o /dev/null "http://127.0.0.1:${replica_ports[0]}/css/site.css" |
  tr -d '\r' | sed -n 's/^ETag: //Ip')
for i in 1 2; do
  status=$(curl --silent --max-time 20 -o /dev/null -w '%{http_code}' -H "If-None-Match: $tag" \
    "http://127.0.0.1:${replica_ports[$i]}/css/site.css")
  [ "$status" = 304 ] || fail "the tag $tag of replica 1 got $status from replica $((i + 1))"
done

# nginx on a free port: one is asked of the system and given to nginx; if
# another program takes it meanwhile, nginx fails to start and says so.
nginx_port=$(perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(LocalAddr => "127.0.0.1", Listen => 1)->sockport')
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  upstream replicas {
    server 127.0.0.1:${replica_ports[0]} max_fails=0;
    server 127.0.0.1:${replica_ports[1]} max_fails=0;
    server 127.0.0.1:${replica_ports[2]} max_fails=0;
    keepalive 32;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://replicas;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # No second try on another replica: a failed takeover must show.
      proxy_next_upstream off;
    }
  }
}
NGINX
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 200); do
  curl --silent --max-time 5 -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start: $(cat "$work/nginx/error.log")"

load_during nginx "http://127.0.0.1:$nginx_port"
for i in 0 1 2; do
  pause
  start_replica "$work/replica$((i + 1))/site-server" "$work/replica$((i + 1)).1.log" "${replica_ports[$i]}"
  stop_replica "${replica_pids[$i]}"
  replica_pids[i]=$replica_pid
done
load_requests nginx
nginx_requests=$load_count
if grep -E '\[(error|crit|alert|emerg)\]' "$work/nginx/error.log"; then
  fail "nginx logged errors talking to the replicas"
fi
for i in 1 2 3; do
  [ -s "$work/replica$i.1.log" ] || fail "behind nginx: the restarted replica $i answered nothing"
  stop_replica "${replica_pids[$((i - 1))]}"
done

echo "replicas: direct takeover ${direct_requests:-0} requests, 3 takeovers;" \
  "behind nginx ${nginx_requests:-0} requests, 3 replicas restarted one at a time;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
if [ "$failures" -ne 0 ]; then
  echo "replica test FAILED" >&2
  exit 1
fi
