#!/usr/bin/env bash
# quillmar-prepare on small folders: the twins it writes and that they decode,
# what it leaves out, the same stage from the same source, the linker's
# limits, its refusals (each leaving the file system as it was), and the
# clean-up after a file it cannot read or a signal.
#
# usage: prepare_test.sh QUILLMAR_PREPARE
set -euo pipefail
prepare=$1
cd "$(dirname "$0")/../.."
# shellcheck disable=SC2034 # read by checks.sh
keep_going=1 # every check runs; the count of failures decides
source scripts/checks.sh

# The runs happen in $work/t; their output goes to $work/out and $work/err,
# outside the folder whose state the refusals compare.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/t"
cd "$work/t"
out=$work/out
err=$work/err

# A site: a page and a script that compress well, a tiny style sheet, a
# script of random bytes, an image, and what never ships.
mkdir -p site/assets site/.git site/.well-known
for _ in $(seq 200); do echo "<p>The quick brown fox jumps over the lazy dog.</p>"; done >site/index.html
for i in $(seq 300); do echo "function f$i(a) { return a + $i; }"; done >site/assets/app.js
printf 'a{}' >site/tiny.css
head -c 4000 /dev/urandom >site/assets/noise.js
head -c 4000 /dev/zero >site/logo.png
echo '{"version":3}' >site/assets/app.js.map
echo 'SECRET=1' >site/.env
echo 'x' >site/.git/HEAD
echo 'Contact: mailto:a@example.org' >site/.well-known/security.txt
echo 'x' >site/index.html~
echo 'x' >site/.DS_Store
echo 'x' >site/assets/.app.js.swp
echo 'x' >site/Thumbs.db
echo 'x' >site/notes.draft

# tree FOLDER: every path below FOLDER with its kind and bytes' digest.
tree() {
  (cd "$1" && find . -printf '%p %y\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

# --- twins and what stays out
status=0
"$prepare" --exclude '*.draft' site stage >"$out" 2>"$err" || status=$?
expect "a plain run's status" 0 "$status"
expect "its standard error" "" "$(cat "$err")"
expect "the stage's files" "$(printf '%s\n' ./.well-known/security.txt ./assets/app.js ./assets/app.js.br \
  ./assets/app.js.gz ./assets/noise.js ./index.html ./index.html.br ./index.html.gz ./logo.png ./tiny.css)" \
  "$(cd stage && find . -type f | sort)"
for document in index.html assets/app.js; do
  brotli -dc "stage/$document.br" | cmp -s - "site/$document" || fail "$document.br does not decode to $document"
  gzip -dc "stage/$document.gz" | cmp -s - "site/$document" || fail "$document.gz does not decode to $document"
  cmp -s "site/$document" "stage/$document" || fail "$document is not copied as it is"
done
# gzip's header: no name flag, a zero time stamp.
expect "the gzip header's flags and time" "08 00 00 00 00 00" \
  "$(od -A n -t x1 -j 2 -N 6 stage/index.html.gz | xargs)"
expect "what is left out" "$(printf '%s\n' "left out: /.DS_Store (editor or system litter)" \
  "left out: /.env (dot-file)" "left out: /.git/ (dot-folder)" "left out: /Thumbs.db (editor or system litter)" \
  "left out: /assets/.app.js.swp (editor or system litter)" "left out: /assets/app.js.map (source map)" \
  "left out: /index.html~ (editor or system litter)" "left out: /notes.draft (--exclude *.draft)")" \
  "$(grep '^left out' "$out")"
expect "the table's line for a tiny style sheet" "-" "$(awk '$1 == "/tiny.css" { print $5 }' "$out")"
expect "the table's line for random bytes" "-" "$(awk '$1 == "/assets/noise.js" { print $5 }' "$out")"
expect "the table's line for an image" "- -" "$(awk '$1 == "/logo.png" { print $3, $4 }' "$out")"
expect "the table's line for the page" "br gz" "$(awk '$1 == "/index.html" { print $5, $6 }' "$out")"
grep -q '^a browser downloads [0-9]* bytes with br, [0-9]* with gzip only, [0-9]* with neither$' "$out" ||
  fail "no totals: $(cat "$out")"
grep -q '^made by quillmar-prepare' stage.quillmar-prepare || fail "no mark beside the stage"

"$prepare" --keep-maps --dot-files --min-gain 0,1 site kept >/dev/null
for kept in assets/app.js.map .env .git/HEAD tiny.css; do
  [ -f "kept/$kept" ] || fail "$kept is not kept with --keep-maps --dot-files"
done
[ -f kept/.DS_Store ] && fail ".DS_Store is kept with --dot-files"
[ -f kept/notes.draft ] || fail "notes.draft is left out without --exclude"

# A twin SOURCE ships itself is kept as it is, and the other one made.
mkdir own
cp site/assets/app.js own/app.js
echo 'not really gzip' >own/app.js.gz
"$prepare" own own-stage >"$out"
cmp -s own/app.js.gz own-stage/app.js.gz || fail "SOURCE's own app.js.gz is replaced"
brotli -dc own-stage/app.js.br | cmp -s - own/app.js || fail "no app.js.br beside SOURCE's own app.js.gz"
expect "the note on SOURCE's own twin" "note: /app.js: SOURCE has its own twin, kept as it is" "$(grep '^note' "$out")"

# --- the same source gives the same stage, and a second run replaces it
"$prepare" --exclude '*.draft' site again >/dev/null
expect "a second stage from the same source" "$(tree stage)" "$(tree again)"
echo 'changed' >site/tiny.css
touch stage/stale
"$prepare" --exclude '*.draft' site stage >/dev/null
[ -e stage/stale ] && fail "a second run keeps what the first stage held"
expect "a replaced stage's style sheet" "changed" "$(cat stage/tiny.css)"
for left in .*.prepare-*; do
  [ -e "$left" ] && fail "a building folder is left: $left"
done

# --- the linker's limits
mkdir -p long
name48=$(printf 'a%.0s' $(seq 43)).html # "/" and 48 characters
name51=$(printf 'b%.0s' $(seq 45)).html
for _ in $(seq 100); do echo "<p>compressible text compressible text</p>"; done >"long/$name48"
"$prepare" long long-stage >"$out"
expect "the twins of a 48-character path" \
  "$(printf '%s\n' "note: /$name48.br not written: its HTTP path would be longer than 50 characters" \
    "note: /$name48.gz not written: its HTTP path would be longer than 50 characters")" "$(grep '^note' "$out")"
[ -f "long-stage/$name48" ] || fail "a 48-character path is not staged"

# refused CONTEXT EXPECTED-MESSAGE PREPARE-ARGUMENT...: the run fails with
# status 1 and the message, and the folder is as it was.
refused() {
  local context=$1 message=$2 before status=0
  shift 2
  before=$(tree .)
  "$prepare" "$@" >"$out" 2>"$err" || status=$?
  expect "$context: status" 1 "$status"
  grep -qxF -- "$message" "$err" || fail "$context: no message [$message] in [$(cat "$err")]"
  expect "$context: the folder afterwards" "$before" "$(tree .)"
}

cp "long/$name48" "long/$name51"
refused "a 51-character path" \
  "quillmar-prepare: /$name51: its HTTP path is 51 characters long; the linker takes at most 50" long long-stage
rm "long/$name51"
stage_text=$(printf 's%.0s' $(seq 206))
refused "a file path over 254 characters" \
  "quillmar-prepare: /$name48: its path under $stage_text is 255 characters long; the linker takes at most 254 (a shorter STAGE helps)" \
  long "$stage_text"
mkdir many
for i in $(seq 1024); do : >"many/$i"; done
refused "1024 documents" "quillmar-prepare: SOURCE holds 1024 documents; the linker takes at most 1023" many many-stage
rm many/10{18..24}
for i in $(seq 4); do
  for _ in $(seq 40); do echo "compressible text $i, compressible text"; done >"many/$i.txt"
done
"$prepare" many many-stage >"$out"
expect "1021 documents with eight twins" \
  "note: 6 twins not written, those that save least: the linker takes at most 1023 documents" "$(grep '^note' "$out")"
expect "the documents of a full stage" 1023 "$(find many-stage -type f | wc -l)"

# --- refusals
refused "a missing SOURCE" "quillmar-prepare: cannot read SOURCE missing: No such file or directory" missing out-stage
refused "STAGE inside SOURCE" \
  "quillmar-prepare: STAGE site/inner is inside SOURCE site: it would be copied into itself" site site/inner
refused "SOURCE inside STAGE" \
  "quillmar-prepare: SOURCE stage/assets is inside STAGE stage: replacing STAGE would remove it" stage/assets stage
mkdir mine
echo 'my work' >mine/file
refused "a STAGE not made by quillmar-prepare" \
  "quillmar-prepare: STAGE mine exists and was not made by quillmar-prepare (there is no mine.quillmar-prepare beside it): remove it or name a new folder" \
  site mine
mkfifo site/pipe
refused "a FIFO in SOURCE" "quillmar-prepare: site/pipe is a FIFO; only files and folders can be linked" site stage
rm site/pipe
# The site's rules files, checked with the server's parser before anything is
# written.
printf '/*\n  X-Frame-Options: DENY\n\n/assets/*\n' >site/_headers
refused "a _headers pattern without headers" \
  "quillmar-prepare: site/_headers:4: the pattern /assets/* has no header lines under it" site stage
rm site/_headers
printf '# moved\n/old /new 299\n' >site/_redirects
refused "a _redirects status" "quillmar-prepare: site/_redirects:2: status 299 is not a redirect, 200 or 404" site stage
rm site/_redirects
status=0
before=$(tree .)
"$prepare" --min-gain 100 site stage 2>"$err" || status=$?
expect "a wrong --min-gain: status" 2 "$status"
expect "a wrong --min-gain: the folder afterwards" "$before" "$(tree .)"
head -n 1 "$err" | grep -qF -- "quillmar-prepare: --min-gain takes PERCENT (0 to 99) or PERCENT,BYTES, not '100'" ||
  fail "a wrong --min-gain: $(cat "$err")"

# --- a file that cannot be read half way: nothing of the run stays
# (/proc/self/mem is a file whose read fails, even for root)
ln -s /proc/self/mem site/zz-unreadable
refused "a file that cannot be read" "quillmar-prepare: stage left as it was" site stage
grep -q '^quillmar-prepare: cannot read site/zz-unreadable: ' "$err" || fail "the unreadable file is not named: $(cat "$err")"
refused "a file that cannot be read, new STAGE" "quillmar-prepare: fresh left as it was" site fresh
rm site/zz-unreadable

# --- a signal: the building folder goes and the stage stays as it was
mkdir big
for i in $(seq 4); do
  head -c 1500000 /dev/urandom | base64 >"big/$i.txt"
done
before=$(tree .)
"$prepare" big stage >"$out" 2>"$err" &
run=$!
for _ in $(seq 200); do
  compgen -G '.stage.prepare-*' >/dev/null && break
  sleep 0.05
done
kill -TERM "$run"
status=0
wait "$run" || status=$?
expect "a run stopped by SIGTERM: status" 143 "$status"
expect "a run stopped by SIGTERM: the folder afterwards" "$before" "$(tree .)"

# shellcheck disable=SC2154 # set by checks.sh
exit $((failures > 0))
