#!/usr/bin/env bash
# quillmar-serve as an operator runs it: what HTTPS offers (checked with
# openssl s_client), a certificate replaced and reloaded with SIGHUP, a file
# cut short under an HTTPS range download, systemd's socket activation, and
# root given up with --user. Loopback only; every client has a time limit.
set -euo pipefail
cd "$(dirname "$0")/../.."
keep_going=1 # every check runs; the count of failures decides
source scripts/checks.sh
source scripts/serve-helpers.sh

work=$(mktemp -d)
trap 'kill_server; rm -rf "$work"' EXIT

# certificate NAME CN: an RSA key and a self-signed certificate, so that a
# static-RSA key exchange would be possible if it were offered.
certificate() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$2" -keyout "$work/$1.key" \
    -out "$work/$1.pem" 2>/dev/null
}

# handshake OPTION...: "PROTOCOL_SUITE" as openssl s_client reports them;
# for a refused one, the alert the server sent ("alert_handshake_failure"),
# or "closed" when it only closed.
handshake() {
  local port=${server_url##*:}
  port=${port%/}
  if timeout 20 openssl s_client -connect "127.0.0.1:$port" -brief "$@" </dev/null >"$work/hs" 2>&1; then
    echo "$(sed -n 's/^Protocol version: //p' "$work/hs")_$(sed -n 's/^Ciphersuite: //p' "$work/hs")"
  elif grep -q 'SSL alert number' "$work/hs"; then
    sed -n 's/.*:[a-z0-9]* alert \([a-z ]*\):.*/alert \1/p' "$work/hs" | head -n 1 | tr ' ' _
  else
    echo closed
  fi
}

# raw_reply BYTES: what the server answers to BYTES (printf's escapes) sent
# on a new connection, as long as it leaves the connection open for at most
# 20 s; "(open)" is added if it kept it open that long.
raw_reply() {
  local port=${server_url##*:} status=0
  port=${port%/}
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  # shellcheck disable=SC2059 # BYTES holds printf's escapes
  printf "$1" >&3
  timeout 20 cat <&3 >"$work/reply" 2>/dev/null || status=$?
  exec 3<&-
  cat "$work/reply"
  [ "$status" -ne 124 ] || echo "(open)"
}

# The subject of the certificate a new connection gets.
served_subject() {
  local port=${server_url##*:}
  port=${port%/}
  timeout 20 openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null |
    openssl x509 -noout -subject 2>/dev/null | sed 's/^subject= *//; s/ //g'
}

mkdir -p "$work/site"
printf '<p>hi</p>\n' >"$work/site/index.html"
head -c 30000000 /dev/urandom >"$work/site/big.bin"
"$QUILLMAR_BUILD/quillmar-link" "$work/site" "$work/site.bin" >/dev/null
mkdir -p "$work/other"
printf '<p>other</p>' >"$work/other/index.html"
"$QUILLMAR_BUILD/quillmar-link" "$work/other" "$work/other.bin" >/dev/null
certificate first first
certificate second second
cp "$work/first.pem" "$work/cert.pem"
cp "$work/first.key" "$work/key.pem"

start_server "$work/site.bin" "$work/tls.log" --cert "$work/cert.pem" --key "$work/key.pem"
url=$server_url

# Only TLS 1.2 and 1.3, only ECDHE key exchange, only AEAD ciphers. The old
# protocols need the client's security level lowered before it offers them.
old=(-cipher 'DEFAULT:@SECLEVEL=0')
while read -r expected options; do
  # shellcheck disable=SC2086 # the options are words
  expect "handshake with $options" "$expected" "$(handshake $options)"
done <<'TABLE'
TLSv1.3_TLS_AES_128_GCM_SHA256 -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256
TLSv1.3_TLS_CHACHA20_POLY1305_SHA256 -tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256
TLSv1.2_ECDHE-RSA-AES256-GCM-SHA384 -tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384
TLSv1.2_ECDHE-RSA-CHACHA20-POLY1305 -tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305
alert_handshake_failure -tls1_2 -cipher AES128-GCM-SHA256
alert_handshake_failure -tls1_2 -cipher AES256-SHA256
alert_handshake_failure -tls1_2 -cipher ECDHE-RSA-AES128-SHA
alert_handshake_failure -tls1_2 -cipher ECDHE-RSA-AES128-SHA256
alert_handshake_failure -tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256
TABLE
expect "TLS 1.1" alert_protocol_version "$(handshake -tls1_1 "${old[@]}")"
expect "TLS 1.0" alert_protocol_version "$(handshake -tls1 "${old[@]}")"

# A hello that cannot be read gets its alert too (content type 21, fatal,
# decode_error), and text that is no TLS record nor a request line
# unexpected_message. A plain HTTP request (bash writes it a line at a time)
# gets a plain HTTP 400 and the close, and a line in the log.
expect "a ClientHello cut short" "15 02 32" \
  "$(raw_reply '\x16\x03\x01\x00\x06\x01\x00\x00\x02\x03\x03' | od -An -tx1 | awk '{ print $1, $6, $7 }')"
expect "text that is no TLS record" "15 02 0a" \
  "$(raw_reply 'hello there\r\n' | od -An -tx1 | awk '{ print $1, $6, $7 }')"
raw_reply 'GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n' >"$work/plain"
expect "status of plain HTTP on the HTTPS port" "HTTP/1.1 400 Bad Request" "$(head -n 1 "$work/plain" | tr -d '\r')"
expect "answer to plain HTTP on the HTTPS port" "The plain HTTP request was sent to HTTPS port" "$(tail -n 1 "$work/plain")"
wait_for_line "$server_log" '"- - -" 400' || true
expect "log line of plain HTTP on the HTTPS port" '"- - -" 400 - "-" "-"' \
  "$(grep -o '"- - -" 400 .*' "$server_log")"

# SIGHUP takes a new certificate for new connections; a download that began
# under the old one goes on. One that cannot be used leaves the last good one
# in place, and the server says why.
expect "certificate at start" CN=first "$(served_subject)"
curl --silent --insecure --limit-rate 2M --max-time 60 -o "$work/during-reload" \
  "${url}big.bin" &
download=$!
sleep 0.2
cp "$work/second.pem" "$work/cert.pem"
cp "$work/second.key" "$work/key.pem"
kill -HUP "$server_pid"
for _ in $(seq 300); do
  [ "$(served_subject)" = CN=second ] && break
  sleep 0.1
done
expect "certificate after SIGHUP" CN=second "$(served_subject)"
wait "$download" || fail "the download under the old certificate was cut (curl status $?)"
cmp -s "$work/during-reload" "$work/site/big.bin" || fail "the download under the old certificate differs"
echo "not a certificate" >"$work/cert.pem"
kill -HUP "$server_pid"
wait_for_line "$server_log.err" "still serving the certificate it had" || true
expect "message for a bad certificate on reload" \
  "quillmar-serve: $work/cert.pem, $work/key.pem: the certificate and key are not a usable PEM pair; still serving the certificate it had" \
  "$(grep certificate "$server_log.err")"
expect "certificate after a bad reload" CN=second "$(served_subject)"

# The file cut short under an HTTPS range download: the download ends short,
# the server stays up and refuses what it no longer has.
curl --silent --insecure --limit-rate 1M --max-time 60 -r 0-25000000 -o "$work/part" "${url}big.bin" &
download=$!
sleep 0.5
truncate -s 100 "$work/site.bin"
status=0
wait "$download" || status=$?
[ "$status" -ne 0 ] || fail "the range download under a file cut short ended as if whole"
kill -0 "$server_pid" 2>/dev/null || fail "the server ended when its file was cut short"
answer=000
for _ in $(seq 300); do
  answer=$(curl --silent --insecure --max-time 20 -o /dev/null -w '%{http_code}' "${url}index.html" || true)
  [ "$answer" = 503 ] && break
  sleep 0.1
done
expect "a page once the file is cut short" 503 "$answer"
stop_server || fail "the server did not stop cleanly after its file was cut short"

# A certificate out of its dates is served (clients decide) with a warning,
# at start and on SIGHUP; openssl ca is what sets dates in the past or ahead.
dated_certificate() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  openssl ca -batch -notext -config "$work/ca/ca.cnf" -selfsign -keyfile "$work/$1.key" -in "$work/$1.csr" \
    -startdate "$2" -enddate "$3" -out "$work/$1.pem" 2>/dev/null
}
mkdir -p "$work/ca"
: >"$work/ca/index.txt"
echo 01 >"$work/ca/serial"
printf '%s\n' '[ca]' 'default_ca = this' '[this]' "database = $work/ca/index.txt" "new_certs_dir = $work/ca" \
  "serial = $work/ca/serial" 'default_md = sha256' 'policy = any' 'unique_subject = no' '[any]' \
  'commonName = supplied' >"$work/ca/ca.cnf"
dated_certificate expired 20200101000000Z 20200102030405Z
dated_certificate ahead 20990101000000Z 20991231000000Z
start_server "$work/other.bin" "$work/dated.log" --cert "$work/expired.pem" --key "$work/expired.key"
expect "an expired certificate at start" \
  "quillmar-serve: $work/expired.pem: the certificate expired on 2020-01-02 03:04:05 UTC" \
  "$(cat "$server_log.err")"
expect "an expired certificate is served" CN=expired "$(served_subject)"
cp "$work/ahead.pem" "$work/expired.pem"
cp "$work/ahead.key" "$work/expired.key"
kill -HUP "$server_pid"
wait_for_line "$server_log.err" "not valid before" || true
expect "a certificate not valid yet on SIGHUP" \
  "quillmar-serve: $work/expired.pem: the certificate is not valid before 2099-01-01 00:00:00 UTC" \
  "$(sed -n 2p "$server_log.err")"
expect "a certificate not valid yet is served" CN=ahead "$(served_subject)"
stop_server || fail "the server did not stop cleanly after the dated certificates"

# systemd's socket activation: the socket comes as descriptor 3, named by
# LISTEN_FDS and LISTEN_PID; perl stands in for systemd here.
activated() {
  exec perl -MIO::Socket::INET -MPOSIX -e '
    BEGIN { $^F = 10 } # descriptors up to 10 stay open across exec
    my $socket = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 16) or die "$!";
    POSIX::dup2(fileno($socket), 3) == 3 or die "$!" if fileno($socket) != 3;
    $ENV{LISTEN_FDS} = 1;
    $ENV{LISTEN_PID} = $$;
    exec @ARGV or die "$!";' "$@"
}
start_listening "$work/activated.log" activated "$QUILLMAR_BUILD/quillmar-serve" "$work/other.bin"
expect "a page on the activated socket" '<p>other</p>' "$(curl --silent --max-time 20 "${server_url}index.html")"
stop_server || fail "the activated server did not stop cleanly"
# systemd keeps the socket across restarts: the next server on it must
# find it as the last one found it, and the connection that waited for it.
perl -MIO::Socket::INET -MPOSIX -e '
  BEGIN { $^F = 10 }
  my $socket = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 16) or die "$!";
  for my $run (1, 2) {
    my $child = fork();
    if ($child == 0) {
      POSIX::dup2(fileno($socket), 3) == 3 or die "$!" if fileno($socket) != 3;
      $ENV{LISTEN_FDS} = 1;
      $ENV{LISTEN_PID} = $$;
      exec @ARGV or die "$!";
    }
    waitpid($child, 0);
  }' "$QUILLMAR_BUILD/quillmar-serve" "$work/other.bin" >"$work/restarted.log" 2>&1 &
launcher=$!
wait_for_line "$work/restarted.log" '^listening on ' || fail "the first activated server did not start"
url=$(sed -n '1s/^listening on //p' "$work/restarted.log")
kill -TERM "$(pgrep -P "$launcher")"
expect "a page from the server after a restart on the same socket" '<p>other</p>' \
  "$(curl --silent --max-time 20 "${url}index.html")"
kill -TERM "$(pgrep -P "$launcher")" 2>/dev/null || true
wait "$launcher" || fail "the restarted activated server did not stop cleanly"

status=0
bash -c 'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$1" "$2" 3</dev/null' - "$QUILLMAR_BUILD/quillmar-serve" \
  "$work/other.bin" >"$work/not-socket.log" 2>"$work/not-socket.err" || status=$?
expect "status when descriptor 3 is no socket" 1 "$status"
expect "message when descriptor 3 is no socket" \
  "quillmar-serve: LISTEN_FDS names no listening stream socket" "$(cat "$work/not-socket.err")"

# --user gives up root once the port is bound. The account then reopens the
# file on a reload: one it cannot read keeps the old archive, and says why.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  chmod 700 "$work"
  start_server "$work/other.bin" "$work/user.log" --user nobody
  expect "user IDs after --user" "$(id -u nobody) $(id -u nobody) $(id -u nobody) $(id -u nobody)" \
    "$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$server_pid/status")"
  expect "groups after --user" "$(id -g nobody)" "$(awk '/^Gid:/ { print $2 }' "/proc/$server_pid/status")"
  expect "a page as nobody" '<p>other</p>' "$(curl --silent --max-time 20 "${server_url}index.html")"
  kill -HUP "$server_pid"
  wait_for_line "$server_log.err" "still serving the archive it had" || true
  expect "message for a file the account cannot read" \
    "quillmar-serve: $work/other.bin: still serving the archive it had: $work/other.bin: cannot open: Permission denied" \
    "$(cat "$server_log.err")"
  chmod 755 "$work"
  kill -HUP "$server_pid"
  wait_for_line "$server_log.err" "serving its last archive" || true
  grep -q "other.bin: serving its last archive, 1 document$" "$server_log.err" ||
    fail "no switch once the account can read the file: $(cat "$server_log.err")"
  stop_server || fail "the server running as nobody did not stop cleanly"
else
  echo "operations: --user not tried (needs root and the account nobody)"
fi

echo "operations: TLS offers, certificate reload, a file cut short under HTTPS, socket activation, --user;" \
  "$failures failures"
[ "$failures" -eq 0 ]
