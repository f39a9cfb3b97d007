#!/usr/bin/env bash
# quillmar-serve against real clients: curl for ranges, conditional requests,
# gzip and br twins, caching headers, tags equal on every copy of a target,
# refused uploads and HTTPS (with a certificate made here), and
# wget mirroring a multi-folder site that must come back byte for byte.
# Loopback only; every request has a time limit.
set -euo pipefail
cd "$(dirname "$0")/../.."
keep_going=1 # every check runs; the count of failures decides
source scripts/checks.sh
source scripts/serve-helpers.sh

work=$(mktemp -d)
trap 'kill_server; rm -rf "$work"' EXIT

fetch() {
  curl --silent --show-error --max-time 30 "$@"
}

# header NAME FILE: the value of a header in a dump from curl -D.
header() {
  tr -d '\r' <"$2" | sed -n "s/^$1: //Ip" | tail -n 1
}

status_of() {
  fetch -o /dev/null -w '%{http_code}' "$@"
}

# A site in folders, every page reachable by links from the first one.
site=$work/site
mkdir -p "$site/css" "$site/img/icons" "$site/docs/guide/deep" "$site/js"
cat >"$site/index.html" <<'HTML'
<!DOCTYPE html>
<html><head><link rel="stylesheet" href="css/site.css"><script src="js/app.js"></script></head>
<body><img src="img/icons/mark.svg" alt="">
<a href="docs/about.html">about</a> <a href="docs/guide/deep/page.html">deep</a>
<a href="docs/with%20space.html">space</a> <a href="img/photo.bin">photo</a>
<a href="docs/notes.txt">notes</a></body></html>
HTML
echo 'body { color: rgb(1, 2, 3) }' >"$site/css/site.css"
echo '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>' \
  >"$site/img/icons/mark.svg"
printf '<p><a href="../index.html">home</a> <a href="guide/deep/page.html">deep</a></p>\n' >"$site/docs/about.html"
printf '<p><a href="../../about.html">about</a></p>\n' >"$site/docs/guide/deep/page.html"
printf '<p>space</p>\n' >"$site/docs/with space.html"
printf 'plain notes\n' >"$site/docs/notes.txt"
head -c 3000000 /dev/urandom >"$site/img/photo.bin"
for i in $(seq 400); do echo "console.log('line $i of a script that compresses well');"; done >"$site/js/app.js"
gzip -9 -n -k "$site/js/app.js"
cp "$site/css/site.css" "$site/css/plain.css"
gzip -9 -n -k "$site/css/plain.css"
brotli -q 11 -k "$site/css/plain.css"
"$QUILLMAR_BUILD/quillmar-link" "$site" "$work/site.bin" >/dev/null

start_server "$work/site.bin" "$work/serve.log"
url=${server_url%/}

# digest FILE: the tag its bytes must have.
digest() {
  echo "\"$(sha256sum <"$1" | cut -d ' ' -f 1)\""
}

# Caching headers on every answer.
fetch -D "$work/h" -o "$work/body" "$url/"
cmp -s "$work/body" "$site/index.html" || fail "/ is not index.html"
etag=$(header ETag "$work/h")
modified=$(header Last-Modified "$work/h")
expect "Cache-Control" "no-cache" "$(header Cache-Control "$work/h")"
[ -n "$(header Date "$work/h")" ] || fail "no Date"
expect "ETag is the digest of the bytes" "$(digest "$site/index.html")" "$etag"
expect "nosniff" nosniff "$(header X-Content-Type-Options "$work/h")"
[ -n "$modified" ] || fail "no Last-Modified"
fetch -D "$work/h" -o /dev/null "$url/nothing-here"
[ -n "$(header Date "$work/h")" ] || fail "no Date on a 404"
expect "nosniff on a 404" nosniff "$(header X-Content-Type-Options "$work/h")"

# Types for "unknown" documents come from the extension.
for row in "img/icons/mark.svg image/svg+xml" "docs/notes.txt text/plain; charset=utf-8" \
  "img/photo.bin application/octet-stream" "css/site.css text/css"; do
  path=${row%% *}
  expect "type of $path" "${row#* }" "$(fetch -o /dev/null -w '%{content_type}' "$url/$path")"
done

# Ranges.
photo=$site/img/photo.bin
fetch -r 100-199 -o "$work/part" "$url/img/photo.bin"
cmp -s "$work/part" <(tail -c +101 "$photo" | head -c 100) || fail "range 100-199"
fetch -r -1000 -o "$work/part" "$url/img/photo.bin"
cmp -s "$work/part" <(tail -c 1000 "$photo") || fail "suffix range"
fetch -r 2999000- -D "$work/h" -o "$work/part" "$url/img/photo.bin"
cmp -s "$work/part" <(tail -c 1000 "$photo") || fail "open range"
expect "Content-Range" "bytes 2999000-2999999/3000000" "$(header Content-Range "$work/h")"
expect "overlapping ranges" 206 "$(status_of -r 0-99,50-149 "$url/img/photo.bin")"
fetch -r 0-0,5-5 -o "$work/part" "$url/img/photo.bin"
cmp -s "$work/part" "$photo" || fail "separate ranges do not give the whole document"
expect "range past the end" 416 "$(status_of -r 3000000- "$url/img/photo.bin")"
expect "malformed range" 200 "$(status_of -H 'Range: bytes=9-1' "$url/img/photo.bin")"
expect "other unit" 200 "$(status_of -H 'Range: pages=1-2' "$url/img/photo.bin")"
fetch -D "$work/h" -o /dev/null "$url/img/photo.bin"
photo_tag=$(header ETag "$work/h")
expect "If-Range with the tag" 206 "$(status_of -r 0-9 -H "If-Range: $photo_tag" "$url/img/photo.bin")"
expect "If-Range with another tag" 200 "$(status_of -r 0-9 -H 'If-Range: "old"' "$url/img/photo.bin")"
expect "If-Range with the date" 206 "$(status_of -r 0-9 -H "If-Range: $modified" "$url/img/photo.bin")"

# Conditional requests.
expect "If-None-Match" 304 "$(status_of -H "If-None-Match: $etag" "$url")"
expect "If-None-Match weak" 304 "$(status_of -H "If-None-Match: \"x\", W/$etag" "$url")"
expect "If-None-Match other" 200 "$(status_of -H 'If-None-Match: "x"' "$url")"
expect "If-Modified-Since" 304 "$(status_of -H "If-Modified-Since: $modified" "$url")"
expect "If-Modified-Since long ago" 200 "$(status_of -H 'If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT' "$url")"
expect "If-Match with the tag" 200 "$(status_of -H "If-Match: $etag" "$url")"
expect "If-Match with another tag" 412 "$(status_of -H 'If-Match: "x"' "$url")"
expect "If-Match weak" 412 "$(status_of -H "If-Match: W/$etag" "$url")"
expect "If-Unmodified-Since at the time" 200 "$(status_of -H "If-Unmodified-Since: $modified" "$url")"
expect "If-Unmodified-Since long ago" 412 \
  "$(status_of -H 'If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT' "$url")"
expect "412 before 304" 412 "$(status_of -H 'If-Match: "x"' -H "If-None-Match: $etag" "$url")"
expect "If-None-Match decides alone" 200 \
  "$(status_of -H 'If-None-Match: "x"' -H "If-Modified-Since: $modified" "$url")"
rm -f "$work/body"
fetch -D "$work/h" -o "$work/body" -H "If-None-Match: $etag" "$url"
[ ! -s "$work/body" ] || fail "304 with a body"
expect "ETag on 304" "$etag" "$(header ETag "$work/h")"
# A 304's length would have to be the 200's; it carries none.
! grep -i '^Content-Length:' "$work/h" >/dev/null || fail "304 with a Content-Length: $(cat "$work/h")"

# The gzip twin, for clients that take it.
fetch --compressed -D "$work/h" -o "$work/body" "$url/js/app.js"
cmp -s "$work/body" "$site/js/app.js" || fail "gzip twin does not decode to the script"
expect "Content-Encoding" gzip "$(header Content-Encoding "$work/h")"
expect "Vary" Accept-Encoding "$(header Vary "$work/h")"
expect "type of the twin" "text/javascript" "$(header Content-Type "$work/h")"
expect "twin size" "$(stat -c %s "$site/js/app.js.gz")" "$(header Content-Length "$work/h")"
expect "twin's tag" "$(digest "$site/js/app.js.gz")" "$(header ETag "$work/h")"
fetch -D "$work/h" -o "$work/body" "$url/js/app.js"
cmp -s "$work/body" "$site/js/app.js" || fail "plain script"
expect "no encoding" "" "$(header Content-Encoding "$work/h")"
expect "Vary on the plain one" Accept-Encoding "$(header Vary "$work/h")"
expect "gzip refused" "" "$(fetch -o /dev/null -D - -H 'Accept-Encoding: gzip;q=0' "$url/js/app.js" |
  tr -d '\r' | sed -n 's/^Content-Encoding: //Ip')"

# br is preferred when a client takes both.
fetch -H 'Accept-Encoding: gzip, br' -D "$work/h" -o "$work/body" "$url/css/plain.css"
expect "br first" br "$(header Content-Encoding "$work/h")"
cmp -s "$work/body" "$site/css/plain.css.br" || fail "br twin bytes"
expect "br twin's tag" "$(digest "$site/css/plain.css.br")" "$(header ETag "$work/h")"
fetch -H 'Accept-Encoding: gzip, br;q=0' -D "$work/h" -o /dev/null "$url/css/plain.css"
expect "gzip when br is refused" gzip "$(header Content-Encoding "$work/h")"
fetch -H 'Accept-Encoding: gzip' -D "$work/h" -o /dev/null "$url/css/plain.css"
expect "gzip when only gzip is taken" gzip "$(header Content-Encoding "$work/h")"

# Uploads are refused with their answer, never a reset, even when long.
head -c 1048576 /dev/zero >"$work/upload.bin"
expect "1 MiB PUT" 413 "$(status_of -T "$work/upload.bin" "$url/upload.bin")"
expect "1 MiB POST" 413 "$(status_of --data-binary @"$work/upload.bin" "$url/index.html")"
expect "small POST" 405 "$(status_of --data-binary 'a=1' "$url/index.html")"
expect "OPTIONS" 204 "$(status_of -X OPTIONS "$url/index.html")"

# wget mirrors the whole site by its links; every file comes back intact.
(cd "$work" && { wget --quiet --mirror --no-host-directories -e robots=off --timeout=30 --tries=1 \
  --directory-prefix=mirror "$url" || true; })
mirrored=0
for file in index.html css/site.css js/app.js img/icons/mark.svg img/photo.bin docs/about.html \
  docs/guide/deep/page.html "docs/with space.html" docs/notes.txt; do
  if cmp -s "$work/mirror/$file" "$site/$file"; then
    mirrored=$((mirrored + 1))
  else
    fail "wget mirror: $file differs or is missing"
  fi
done
stop_server

# Tags depend on the bytes only: a copy of the target made with its times
# (a replica) gives the same tags and Last-Modified, and a relink keeps the
# tag of every document it left as it was. --max-age lets clients keep answers.
cp -p "$work/site.bin" "$work/replica.bin"
start_server "$work/replica.bin" "$work/replica.log" --max-age 600
fetch -D "$work/h" -o /dev/null "$server_url"
expect "tag on a replica" "$etag" "$(header ETag "$work/h")"
expect "Last-Modified on a replica" "$modified" "$(header Last-Modified "$work/h")"
expect "Cache-Control with --max-age" "max-age=600" "$(header Cache-Control "$work/h")"
expect "a replica's 304 for the tag" 304 "$(status_of -H "If-None-Match: $etag" "$server_url")"
stop_server
echo '<p>changed</p>' >"$site/docs/about.html"
"$QUILLMAR_BUILD/quillmar-link" "$site" "$work/site.bin" >/dev/null
start_server "$work/site.bin" "$work/serve2.log"
expect "old tag of an unchanged document after a relink" 304 "$(status_of -H "If-None-Match: $etag" "$server_url")"
expect "tag of a changed document" "$(digest "$site/docs/about.html")" \
  "$(fetch -D - -o /dev/null "${server_url}docs/about.html" | tr -d '\r' | sed -n 's/^ETag: //Ip')"
stop_server

# HTTPS with a certificate made for this run.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
echo "not a certificate" >"$work/junk.pem"
status=0
"$QUILLMAR_BUILD/quillmar-serve" "$work/site.bin" --port 0 --cert "$work/junk.pem" --key "$work/key.pem" \
  >"$work/junk.out" 2>"$work/junk.err" || status=$?
expect "exit status with an unusable certificate" 1 "$status"
expect "output with an unusable certificate" "" "$(cat "$work/junk.out")"
expect "message for an unusable certificate" \
  "quillmar-serve: $work/junk.pem, $work/key.pem: the certificate and key are not a usable PEM pair" \
  "$(cat "$work/junk.err")"
start_server "$work/site.bin" "$work/tls.log" --cert "$work/cert.pem" --key "$work/key.pem"
case $server_url in https://*) ;; *) fail "first line with --cert: $server_url" ;; esac
fetch --cacert "$work/cert.pem" -o "$work/body" "${server_url}img/photo.bin"
cmp -s "$work/body" "$photo" || fail "HTTPS download"
fetch --cacert "$work/cert.pem" -r 10-19 -o "$work/part" "${server_url}img/photo.bin"
cmp -s "$work/part" <(tail -c +11 "$photo" | head -c 10) || fail "HTTPS range"
# Large documents over HTTPS are read for each connection alone: several at
# once, and one connection going from small answers to large ones and back.
fetches=()
for i in 1 2 3 4 5 6; do
  fetch --cacert "$work/cert.pem" -o "$work/body$i" "${server_url}img/photo.bin" &
  fetches+=($!)
done
for i in 1 2 3 4 5 6; do
  wait "${fetches[i - 1]}" || fail "parallel HTTPS download $i ended with an error"
  cmp -s "$work/body$i" "$photo" || fail "parallel HTTPS download $i"
done
fetch --cacert "$work/cert.pem" -o "$work/one1" "${server_url}" -o "$work/one2" "${server_url}img/photo.bin" \
  -o "$work/one3" "${server_url}css/site.css" -o "$work/one4" "${server_url}img/photo.bin" \
  -w '%{num_connects} ' >"$work/connects"
cmp -s "$work/one1" "$site/index.html" || fail "HTTPS page before a download"
cmp -s "$work/one2" "$photo" || fail "HTTPS download after a page"
cmp -s "$work/one3" "$site/css/site.css" || fail "HTTPS page after a download"
cmp -s "$work/one4" "$photo" || fail "HTTPS download after a download"
expect "HTTPS requests on one connection" "1 0 0 0 " "$(cat "$work/connects")"
fetch --cacert "$work/cert.pem" -I -o "$work/h" "${server_url}img/photo.bin"
expect "Content-Length of a HEAD over HTTPS" 3000000 "$(header Content-Length "$work/h")"
expect "plain HTTP to the HTTPS port" 400 "$(status_of "${server_url/https/http}" 2>/dev/null || true)"
stop_server
if [ "$(wc -l <"$work/tls.log")" -lt 3 ]; then
  fail "HTTPS requests were not logged"
fi

echo "clients: curl and wget checks done, $mirrored files mirrored intact, $failures failures"
[ "$failures" -eq 0 ]
