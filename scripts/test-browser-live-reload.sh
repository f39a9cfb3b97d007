#!/usr/bin/env bash
# A folder served with quillmar-serve --dev, its page open in headless
# Chromium: a save to the stylesheet must apply without a reload, and a save
# to the page must show in the open tab (tests/browser/live-reload-check.js
# drives the browser under node; it gives up after 30 s, and only that is
# timed).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/checks.sh
source scripts/serve-helpers.sh

chromium=${CHROMIUM:-chromium}
command -v node >/dev/null || { echo "node is not installed: skipped"; exit 77; }
work=$(mktemp -d)
trap 'kill_server; rm -rf "$work"' EXIT

cp -R tests/browser/live-reload-site "$work/site"
mkdir "$work/profile"
start_listening "$work/serve.log" "$QUILLMAR_BUILD/quillmar-serve" --dev "$work/site" --port 0
node tests/browser/live-reload-check.js "$chromium" "$server_url" "$work/site" "$work/profile" ||
  fail "the open page did not follow the folder: $(cat "$work/serve.log.err")"
stop_server
echo "live reload in Chromium: ok"
