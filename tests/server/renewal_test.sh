#!/usr/bin/env bash
# A certificate renewed while quillmar-serve runs under --user, with the key
# readable by root alone: SIGHUP reaches the new pair through the process
# that keeps root for that, and an unusable pair keeps the old one. That
# process holds nothing a client could reach. Needs root and the account
# nobody; loopback only, every client has a time limit.
set -euo pipefail
cd "$(dirname "$0")/../.."
keep_going=1 # every check runs; the count of failures decides
source scripts/checks.sh
source scripts/serve-helpers.sh

if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
  echo "renewal: not tried (needs root and the account nobody)"
  exit 77
fi

work=$(mktemp -d)
trap 'kill_server; rm -rf "$work"' EXIT
chmod 755 "$work"

# certificate NAME CN: a key and a self-signed certificate for CN.
certificate() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$2" -keyout "$work/$1.key" \
    -out "$work/$1.pem" 2>/dev/null
}

# renew CERT KEY: puts a pair in place as a renewal does, root's alone.
renew() {
  install -m 600 -o root -g root "$1" "$work/tls/cert.pem"
  install -m 600 -o root -g root "$2" "$work/tls/key.pem"
}

# The subject of the certificate a new connection gets.
served_subject() {
  local port=${server_url##*:}
  port=${port%/}
  timeout 20 openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null |
    openssl x509 -noout -subject 2>/dev/null | sed 's/^subject= *//; s/ //g'
}

# reload SUBJECT: SIGHUP, then waits until a new connection gets another
# certificate than SUBJECT or the server has said why it kept it.
reload() {
  messages_from=$(($(wc -l <"$server_log.err") + 1))
  kill -HUP "$server_pid"
  for _ in $(seq 300); do
    [ -n "$(messages)" ] && break
    [ "$(served_subject)" != "$1" ] && break
    sleep 0.1
  done
}

# What the server said of the certificate since the last reload.
messages() {
  tail -n "+$messages_from" "$server_log.err" | grep certificate || true
}

# check_reader WHEN: the one process the server started, which keeps root,
# holds only its end of the socket pair to the server: no listening socket
# (not even one systemd passed), no site, no terminal. Sets reader.
check_reader() {
  reader=$(pgrep -P "$server_pid" || true)
  expect "processes the server started $1" 1 "$(echo "$reader" | grep -c .)"
  [ -n "$reader" ] || return 0
  expect "user IDs of the reader $1" "0 0 0 0" "$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$reader/status")"
  # Of root's capabilities it keeps reading past permissions (bit 2) at most.
  local kept
  kept=$(awk '/^CapPrm:/ { print $2 }' "/proc/$reader/status")
  expect "capabilities of the reader $1 beyond reading" 0 "$((0x${kept:-ffff} & ~4))"
  local descriptors socket
  descriptors=$(for fd in /proc/"$reader"/fd/*; do
    echo "${fd##*/} $(readlink "$fd" | sed 's/^socket:\[[0-9]*\]$/socket/')"
  done | sort -n)
  expect "descriptors of the reader $1" "$(printf '0 /dev/null\n1 /dev/null\n2 /dev/null\n3 socket')" "$descriptors"
  socket=$(readlink "/proc/$reader/fd/3" | tr -dc 0-9)
  grep -q " $socket\$" /proc/net/unix || fail "the reader's socket $1 is no local socket"
  grep -q " $socket " /proc/net/tcp /proc/net/tcp6 && fail "the reader $1 holds a network socket"
  grep -q site.bin "/proc/$reader/maps" && fail "the reader $1 maps the site"
  return 0
}

mkdir -p "$work/site" "$work/tls"
chmod 700 "$work/tls"
printf '<p>hi</p>\n' >"$work/site/index.html"
"$QUILLMAR_BUILD/quillmar-link" "$work/site" "$work/site.bin" >/dev/null
certificate first first
certificate second second
certificate third third
renew "$work/first.pem" "$work/first.key"

start_server "$work/site.bin" "$work/serve.log" --cert "$work/tls/cert.pem" --key "$work/tls/key.pem" \
  --user nobody
nobody=$(id -u nobody)
expect "user IDs of the server" "$nobody $nobody $nobody $nobody" \
  "$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$server_pid/status")"
status=0
setpriv --reuid="$nobody" --regid="$(id -g nobody)" --clear-groups cat "$work/tls/key.pem" >/dev/null 2>&1 ||
  status=$?
[ "$status" -ne 0 ] || fail "the server's account can read the key"

check_reader "at start"

expect "certificate at start" CN=first "$(served_subject)"
renew "$work/second.pem" "$work/second.key"
reload CN=first
expect "certificate after a renewal" CN=second "$(served_subject)"

# A pair that cannot be used leaves the last good one, with the reason; the
# next good one is taken again.
while IFS='|' read -r what cert key message; do
  cp "$work/tls/cert.pem" "$work/kept.pem"
  cp "$work/tls/key.pem" "$work/kept.key"
  renew "$work/$cert" "$work/${key/-/$cert}"
  [ "$key" != - ] || rm "$work/tls/key.pem"
  reload CN=second
expect "certificate after a renewal with $what" CN=second "$(served_subject)"
  expect "message for a renewal with $what" \
    "quillmar-serve: ${message//DIR/$work/tls}; still serving the certificate it had" "$(messages)"
  renew "$work/kept.pem" "$work/kept.key"
done <<'TABLE'
a key of another certificate|third.pem|second.key|DIR/cert.pem, DIR/key.pem: the certificate and key are not a usable PEM pair
no key|third.pem|-|DIR/key.pem: cannot read: No such file or directory
a certificate that is no PEM|third.key|third.key|DIR/cert.pem, DIR/key.pem: the certificate and key are not a usable PEM pair
TABLE
renew "$work/third.pem" "$work/third.key"
reload CN=second
expect "certificate after a renewal that follows refused ones" CN=third "$(served_subject)"

# Without the reader the old pair stays, and the server goes on.
kill -KILL "$reader" 2>/dev/null || fail "no reader to end"
for _ in $(seq 100); do
  [ -e "/proc/$reader/fd/3" ] || break
  sleep 0.1
done
renew "$work/first.pem" "$work/first.key"
reload CN=third
expect "certificate once the reader has ended" CN=third "$(served_subject)"
expect "message once the reader has ended" \
  "quillmar-serve: $work/tls/cert.pem, $work/tls/key.pem: the process that reads them as root has ended; still serving the certificate it had" \
  "$(messages)"
stop_server || fail "the server did not stop cleanly"

# Under systemd's socket activation the listening socket comes as
# descriptor 3 (perl stands in for systemd); the reader does not keep it, and
# it ends with the server.
# shellcheck disable=SC2016 # perl's variables
start_listening "$work/again.log" perl -MIO::Socket::INET -MPOSIX -e '
  BEGIN { $^F = 10 } # descriptors up to 10 stay open across exec
  my $socket = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 16) or die "$!";
  POSIX::dup2(fileno($socket), 3) == 3 or die "$!" if fileno($socket) != 3;
  $ENV{LISTEN_FDS} = 1;
  $ENV{LISTEN_PID} = $$;
  exec @ARGV or die "$!";' "$QUILLMAR_BUILD/quillmar-serve" "$work/site.bin" --cert "$work/tls/cert.pem" \
  --key "$work/tls/key.pem" --user nobody
check_reader "under socket activation"
expect "certificate under socket activation" CN=first "$(served_subject)"
stop_server || fail "the second server did not stop cleanly"
for _ in $(seq 100); do
  kill -0 "$reader" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$reader" 2>/dev/null && fail "the reader outlived the server"

echo "renewal: a certificate renewed under --user, refused pairs, the reader's descriptors; $failures failures"
[ "$failures" -eq 0 ]
