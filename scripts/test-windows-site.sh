#!/usr/bin/env bash
# The one-file site on Windows: quillmar-serve.exe copied to site.exe, a site
# linked onto it, and the whole signed with osslsigncode (a certificate made
# for this run). Under Wine on loopback it must answer every request as the
# Linux build with the same site linked onto it does: the same statuses,
# headers and tags, bodies (each document byte for byte) and log lines; tags
# that are strong and stable. Then Ctrl+C lets a download in
# progress finish and ends the server with status 0. Then the ways to deploy
# that docs/windows.md gives must each switch a running server to the new
# site, and --cert is refused as a wrong command line.
#
#   scripts/test-windows-site.sh WORK_FOLDER
#
# Run by scripts/test-windows.sh, which builds both programs and sets up Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$1
build=${QUILLMAR_BUILD:-build/ci}
mkdir -p "$work"
started_pids=()
stop_started() {
    local pid
    for pid in "${started_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
}
trap stop_started EXIT

check_context="one-file site"
source scripts/checks.sh

# The example site, a document holding every byte value, one large enough to
# go out from the file rather than from memory, and a script with its gzip twin.
site=$work/tree
rm -rf "$site"
cp -r examples/site "$site"
for byte in $(seq 0 255); do
    printf '%b' "\\0$(printf %03o "$byte")"
done >"$site/every-byte.bin"
head -c 300000 /dev/urandom >"$site/img/photo.bin"
for i in $(seq 300); do echo "console.log('line $i of a script that compresses well');"; done >"$site/js/app.js"
gzip -9 -n -k "$site/js/app.js"

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Quillmar test signer" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cp build/windows-i686/quillmar-serve.exe "$work/site-unsigned.exe"
"$build/quillmar-link" "$site" "$work/site-unsigned.exe" >/dev/null
rm -f "$work/site.exe"
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "Quillmar site" -h sha256 \
    -in "$work/site-unsigned.exe" -out "$work/site.exe" >"$work/sign.log" 2>&1 || { cat "$work/sign.log" >&2; exit 1; }
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/site.exe" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "the signature does not verify"; }
cp "$build/quillmar-serve" "$work/site-linux"
"$build/quillmar-link" "$site" "$work/site-linux" >/dev/null

# start LOG PROGRAM...: PROGRAM on a free loopback port, its output in LOG;
# sets started_pid and started_url. Wine execs the Windows program in place,
# so the pid is the server's own.
start() {
    local log=$1
    shift
    "$@" --port 0 >"$log" 2>"$log.err" </dev/null &
    started_pid=$!
    started_pids+=("$started_pid")
    local line
    for _ in $(seq 600); do
        line=$(head -n 1 "$log")
        case $line in
            "listening on http://127.0.0.1:"*/)
                started_url=${line#listening on }
                started_url=${started_url%/}
                return 0
                ;;
        esac
        kill -0 "$started_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "$* did not start: $(cat "$log.err")"
}

# stopped PID: waits up to a minute for PID to end; its exit status is 0.
stopped() {
    for _ in $(seq 600); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$1" 2>/dev/null && fail "the server did not stop"
    local status=0
    wait "$1" || status=$?
    [ "$status" = 0 ] || fail "the server ended with status $status"
}

fetch() {
    curl --silent --show-error --max-time 60 "$@"
}

# header NAME FILE: a header's value in a dump from curl -D.
header() {
    tr -d '\r' <"$2" | sed -n "s/^$1: //Ip" | tail -n 1
}

# answers URL OUT: every kind of request for every document, one line per
# answer with what must not differ between the builds; the body of a plain
# GET must be the linked file's.
answers() {
    local url=$1 out=$2 path tag modified
    : >"$out"
    while IFS= read -r path; do
        local encoded=${path// /%20}
        fetch -D "$work/h" -o "$work/body" "$url$encoded"
        cmp -s "$work/body" "$site$path" || fail "$url$path: not the linked file's bytes"
        tag=$(header ETag "$work/h")
        modified=$(header Last-Modified "$work/h")
        case $tag in \"*\") ;; *) fail "$url$path: ETag [$tag] is not a strong tag" ;; esac
        fetch -D "$work/h" -o /dev/null "$url$encoded"
        [ "$(header ETag "$work/h")" = "$tag" ] || fail "$url$path: the tag changed between two requests"
        local kind options
        for kind in GET HEAD range suffix past-end if-none-match if-modified-since if-range if-range-other gzip; do
            case $kind in
                GET) options=() ;;
                HEAD) options=(--head) ;;
                range) options=(-r 1-10) ;;
                suffix) options=(-r -100) ;;
                past-end) options=(-H "Range: bytes=999999-") ;;
                if-none-match) options=(-H "If-None-Match: $tag") ;;
                if-modified-since) options=(-H "If-Modified-Since: $modified") ;;
                if-range) options=(-r 0-9 -H "If-Range: $tag") ;;
                if-range-other) options=(-r 0-9 -H 'If-Range: "other"') ;;
                gzip) options=(-H "Accept-Encoding: gzip") ;;
            esac
            rm -f "$work/body"
            fetch -D "$work/h" -o "$work/body" "${options[@]}" "$url$encoded"
            # curl writes the header of a HEAD answer as its body.
            [ "$kind" != HEAD ] || rm -f "$work/body"
            touch "$work/body"
            local name
            printf '%s %s %s' "$path" "$kind" "$(head -n 1 "$work/h" | tr -d '\r')" >>"$out"
            for name in Content-Type Content-Length Content-Range Accept-Ranges Cache-Control Content-Encoding Vary \
                ETag X-Content-Type-Options; do
                printf ' [%s]' "$(header "$name" "$work/h")" >>"$out"
            done
            printf ' %s\n' "$(sha256sum <"$work/body" | cut -c 1-16)" >>"$out"
        done
    done < <(cd "$site" && find . -type f | sed 's/^\.//' | LC_ALL=C sort)
    fetch -o /dev/null -w '/nothing-here %{http_code}\n' "$url/nothing-here" >>"$out"
}

echo "one-file site: the signed site.exe under Wine and the Linux build, request by request"
start "$work/windows.log" wine "$work/site.exe"
windows_pid=$started_pid windows_url=$started_url
# The Windows build compresses no answers itself (no libdeflate for MinGW):
# the Linux build is compared with its own compression off.
start "$work/linux.log" "$work/site-linux" --compress-cache 0
linux_pid=$started_pid linux_url=$started_url
answers "$windows_url" "$work/windows.answers"
answers "$linux_url" "$work/linux.answers"
diff "$work/linux.answers" "$work/windows.answers" >&2 || fail "the builds answer differently (diff above)"
kill -TERM "$linux_pid"
stopped "$linux_pid"
# Both logs hold the same request lines; only the ports and times differ.
without_times() {
    tail -n +2 "$1" | sed 's/\[[^]]*\]//'
}
diff <(without_times "$work/linux.log") <(without_times "$work/windows.log") >&2 ||
    fail "the builds log differently (diff above)"

# Ctrl+C (Wine hands SIGINT on as one): the download in progress finishes,
# then the server ends with status 0.
fetch --limit-rate 100K -o "$work/slow" "$windows_url/img/photo.bin" &
download=$!
for _ in $(seq 300); do
    [ -s "$work/slow" ] && break
    sleep 0.1
done
kill -INT "$windows_pid"
wait "$download" || fail "the download in progress failed after Ctrl+C"
cmp -s "$work/slow" "$site/img/photo.bin" || fail "the download in progress was cut short by Ctrl+C"
stopped "$windows_pid"
tail -n 1 "$work/windows.log" | grep -qF '"GET /img/photo.bin HTTP/1.1" 200 300000 ' ||
    fail "the drained download is not the last log line: $(tail -n 1 "$work/windows.log")"
echo "one-file site: $(wc -l <"$work/windows.answers") answers as the Linux build gives them; Ctrl+C drains"

# Deploying on Windows, as docs/windows.md tells an operator to.
# served TEXT URL: waits up to half a minute for URL's page to be TEXT.
served() {
    for _ in $(seq 300); do
        [ "$(fetch "$2/" 2>/dev/null)" = "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
deploy=$work/deploy
rm -rf "$deploy"
mkdir -p "$deploy/one" "$deploy/two" "$deploy/three"
printf '<p>one</p>' >"$deploy/one/index.html"
printf '<p>two</p>' >"$deploy/two/index.html"
printf '<p>three</p>' >"$deploy/three/index.html"
for name in one two; do
    cp build/windows-i686/quillmar-serve.exe "$deploy/$name.exe"
    "$build/quillmar-link" "$deploy/$name" "$deploy/$name.exe" >/dev/null
    "$build/quillmar-link" "$deploy/$name" "$deploy/$name.bin" >/dev/null
done
in_deploy() {
    (cd "$deploy" && timeout 300 wine cmd /c "$@" </dev/null >/dev/null 2>&1)
}

echo "deploying a one-file site: the running site.exe renamed, the new one copied into place"
cp "$deploy/one.exe" "$deploy/site.exe"
start "$deploy/site.log" wine "$deploy/site.exe"
site_pid=$started_pid site_url=$started_url
served '<p>one</p>' "$site_url" || fail "site.exe does not serve its site"
in_deploy move site.exe site-old.exe || fail "the running site.exe cannot be renamed"
in_deploy copy two.exe site.exe || fail "a new site.exe cannot be copied into place"
served '<p>two</p>' "$site_url" || fail "the running site.exe did not switch to the one copied into place"
kill -INT "$site_pid"
stopped "$site_pid"

echo "deploying a FILE: move /y onto the served file, then a rename aside and a move into place"
cp "$deploy/one.bin" "$deploy/w.bin"
start "$deploy/file.log" wine build/windows-i686/quillmar-serve.exe "$deploy/w.bin"
file_pid=$started_pid file_url=$started_url
served '<p>one</p>' "$file_url" || fail "the FILE is not served"
cp "$deploy/two.bin" "$deploy/new.bin"
# Wine refuses to replace a file that any handle holds open, whatever its
# sharing; Windows itself may let the move through. Either way the server
# serves a whole site, the new one once the move is done.
if in_deploy move /y new.bin w.bin; then
    served '<p>two</p>' "$file_url" || fail "move /y onto the FILE went through, but the server did not switch"
    cp "$deploy/one.bin" "$deploy/new.bin"
    expected='<p>one</p>'
else
    [ "$(fetch "$file_url/")" = '<p>one</p>' ] || fail "a refused move /y left the server without its site"
    expected='<p>two</p>'
fi
in_deploy move w.bin w-old.bin || fail "the served FILE cannot be renamed aside"
in_deploy move new.bin w.bin || fail "the new FILE cannot be moved into place"
served "$expected" "$file_url" || fail "the server did not switch to the FILE moved into place"
timeout 300 wine build/windows-i686/quillmar-link.exe "$deploy/three" "$deploy/w.bin" </dev/null >/dev/null ||
    fail "quillmar-link.exe cannot relink the served FILE"
served '<p>three</p>' "$file_url" || fail "the server did not switch to the FILE relinked"
kill -INT "$file_pid"
stopped "$file_pid"

# A build without HTTPS refuses the option itself, as a wrong command line.
status=0
timeout 300 wine build/windows-i686/quillmar-serve.exe "$deploy/w.bin" --cert a.pem --key k.pem \
    </dev/null >/dev/null 2>"$deploy/cert.err" || status=$?
expect "--cert on Windows" "2 quillmar-serve: --cert: this build serves HTTP only" \
    "$status $(head -n 1 "$deploy/cert.err")"
echo "deploying: site.exe renamed and replaced, FILE moved aside and replaced or relinked: each switches; --cert refused"
