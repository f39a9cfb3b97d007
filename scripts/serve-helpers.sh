# shellcheck shell=bash
# Sourced by the scripts that test quillmar-serve from outside: starting it on
# a free loopback port and stopping it again. server_url and server_log are
# for those scripts to read.
# shellcheck disable=SC2034

QUILLMAR_BUILD=${QUILLMAR_BUILD:-build/ci}
server_pid=
server_url=
server_log=

# start_listening LOG COMMAND...: runs a server with its output in LOG
# (standard error in LOG.err); sets server_pid, server_log and server_url
# from its first line (a --dev server's too).
start_listening() {
  local log=$1
  shift
  server_log=$log
  "$@" >"$log" 2>"$log.err" &
  server_pid=$!
  local line
  for _ in $(seq 200); do
    line=$(head -n 1 "$log" 2>/dev/null || true)
    case $line in
      "listening on http://"*/ | "listening on https://"*/)
        server_url=${line#listening on }
        return 0
        ;;
      "dev mode: "*"; listening on http://"*/)
        server_url=${line##*; listening on }
        return 0
        ;;
    esac
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "quillmar-serve did not start: $(cat "$log.err")" >&2
  return 1
}

# start_server TARGET LOG [OPTION...]: serves TARGET on a free port.
start_server() {
  local target=$1 log=$2
  shift 2
  start_listening "$log" "$QUILLMAR_BUILD/quillmar-serve" "$target" --port 0 "$@"
}

# stop_server [PID]: SIGTERM to the server (the last one started unless
# given), and it must end with status 0.
# shellcheck disable=SC2120 # PID is optional
stop_server() {
  local pid=${1:-$server_pid} status=0
  kill -TERM "$pid"
  wait "$pid" || status=$?
  [ "$pid" != "$server_pid" ] || server_pid=
  if [ "$status" -ne 0 ]; then
    echo "quillmar-serve ended with status $status" >&2
    return 1
  fi
}

# wait_for_line FILE PATTERN: waits up to half a minute for a line matching
# PATTERN (grep's basic syntax) in FILE.
wait_for_line() {
  for _ in $(seq 300); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# For an EXIT trap: ends a server a failed run left behind.
kill_server() {
  if [ -n "$server_pid" ]; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
