#!/usr/bin/env bash
# A Vite-style application (tests/browser/vite-site: a page loading hashed
# assets under /assets/, the _headers recipe that makes them immutable, and a
# _redirects rewrite for its routes), prepared when quillmar-prepare is built,
# linked and served, then visited in headless Chromium three times with one
# profile. The second visit must ask for the page again (it is revalidated)
# and for no hashed asset; the third opens a deep link, which must render.
# Read from the server's log; only the browser's runs have time limits.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/checks.sh
source scripts/serve-helpers.sh

chromium=${CHROMIUM:-chromium}
fixture=tests/browser/vite-site
work=$(mktemp -d)
trap 'kill_server; rm -rf "$work"' EXIT

site=$fixture
if [ -x "$QUILLMAR_BUILD/quillmar-prepare" ]; then
  "$QUILLMAR_BUILD/quillmar-prepare" "$fixture" "$work/stage" >/dev/null
  site=$work/stage
fi
"$QUILLMAR_BUILD/quillmar-link" "$site" "$work/site.bin" >/dev/null
start_server "$work/site.bin" "$work/serve.log"
profile=$work/profile
mkdir "$profile"

# visit PATH: the page's result once Chromium has loaded PATH in the profile.
visit() {
  timeout 120 "$chromium" --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --user-data-dir="$profile" \
    --dump-dom "$server_url${1#/}" 2>>"$work/chromium.err" | grep -o '<strong id="result">[^<]*</strong>' || true
}

# requests_since LINE: the "METHOD PATH STATUS" of each request the server
# logged after its first LINE lines (the first is "listening on").
requests_since() {
  tail -n +"$(($1 + 1))" "$work/serve.log" | awk -F'"' '{ split($2, r, " "); split($3, s, " "); print r[1], r[2], s[1] }'
}

expect "the first visit" '<strong id="result">rendered / (styled)</strong>' "$(visit /)"
first=$(requests_since 1)
for path in / /assets/index-B7x2kQ9d.js /assets/index-Dm4pR1sT.css; do
  grep -qx "GET $path 200" <<<"$first" || fail "the first visit did not get $path: [$first]"
done

seen=$(wc -l <"$work/serve.log")
expect "the second visit" '<strong id="result">rendered / (styled)</strong>' "$(visit /)"
second=$(requests_since "$seen")
grep -qx "GET / 304" <<<"$second" || fail "the second visit did not revalidate the page: [$second]"
if grep -q " /assets/" <<<"$second"; then
  fail "the second visit asked for a hashed asset again: [$second]"
fi

seen=$(wc -l <"$work/serve.log")
expect "a deep link" '<strong id="result">rendered /app/settings (styled)</strong>' "$(visit /app/settings)"
grep -qx "GET /app/settings 200" <<<"$(requests_since "$seen")" || fail "the deep link was not answered"
stop_server
