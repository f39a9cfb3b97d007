#!/usr/bin/env bash
# Builds the Windows programs (quillmar-serve.exe on a libmicrohttpd built
# by scripts/build-microhttpd.sh windows) and checks them under Wine: the linker's
# end-to-end suite and quillmar-inspect's suite against the .exe files; the
# server's HTTP cases against quillmar-serve.exe; a one-file site (the server
# with a site linked onto it, signed) compared request by request with the
# Linux build, and drained by Ctrl+C (scripts/test-windows-site.sh); a
# Windows program built on the archive library reading the archive linked
# onto its own executable, byte for byte; the tools' folder watcher. Then it shows the linker's message
# box on a virtual display, takes a screenshot of it
# (build/windows-i686/artifacts/message-box.png) and dismisses it.
#
# Needs the ci build (QUILLMAR_BUILD, default build/ci), whose suites it
# runs; ctest runs this script as its test windows_under_wine. Needs the
# MinGW-w64 cross compiler, Wine with 32-bit support, Xvfb, xdotool,
# ImageMagick's import, curl, openssl and osslsigncode, and for libmicrohttpd
# apt, dpkg-dev and make; scripts/install-test-deps.sh installs them on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/checks.sh
# The suites are Linux programs: those of the optimised build.
build=$(cd "${QUILLMAR_BUILD:-build/ci}" && pwd)
export QUILLMAR_BUILD=$build

bash scripts/build-microhttpd.sh windows
cmake --workflow --preset windows-i686

exe=$root/build/windows-i686/quillmar-link.exe
artifacts=$root/build/windows-i686/artifacts
mkdir -p "$artifacts"

if ! timeout 120 wine --version >/dev/null 2>&1; then
    echo "wine cannot start here: it needs wine32:i386 and a machine that runs 32-bit x86 programs" >&2
    echo "(on one that cannot, scripts/install-test-deps.sh runs them under QEMU's user-mode emulation)" >&2
    exit 1
fi

work=$(mktemp -d)
xvfb_pid=
# No installer may ask for anything, and no run may find a display unless
# the run is about the message box.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
unset DISPLAY

cleanup() {
    timeout 120 wineserver -k >/dev/null 2>&1 || true
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# One server for the whole run, started with no pipes attached: a server
# that a wine call starts inherits that call's output and keeps a test's
# captured stderr open after the program has ended.
mkdir -p "$WINEPREFIX"
timeout 120 wineserver -p </dev/null >/dev/null 2>&1
echo "creating the Wine prefix"
if ! timeout 900 wineboot -i </dev/null >"$work/wineboot.log" 2>&1; then
    cat "$work/wineboot.log" >&2
    exit 1
fi

# Every program installs, with the library and its CMake package.
cmake --install build/windows-i686 --prefix "$work/install" >/dev/null
for program in quillmar-link quillmar-inspect quillmar-serve; do
    [ -f "$work/install/bin/$program.exe" ] || fail "cmake --install left out $program.exe"
done
installed_version=$(timeout 300 wine "$work/install/bin/quillmar-inspect.exe" --version </dev/null)
[ "$installed_version" = "$("$build/quillmar-inspect" --version)" ] ||
    fail "the installed quillmar-inspect.exe says: $installed_version"

# Every program may use the address space above 2 GiB.
# (grep reads all of objdump's output: one that stops at the first match
# would end objdump with SIGPIPE, which pipefail takes for a failure.)
for program in quillmar-link quillmar-inspect quillmar-serve read-self; do
    headers=$(i686-w64-mingw32-objdump -p "$root/build/windows-i686/$program.exe")
    grep -q 'large address aware' <<<"$headers" || fail "$program.exe is not large-address aware"
done

echo "running the end-to-end suite against $exe"
QUILLMAR_LINK="timeout 300 wine $exe" \
    ctest --test-dir "$build" --label-regex end-to-end --no-tests=error --output-on-failure --parallel 2

# Among them a 1.5 GB archive, which the 32-bit program reads without mapping it.
echo "running quillmar-inspect's suite against quillmar-inspect.exe"
QUILLMAR_INSPECT="timeout 300 wine $root/build/windows-i686/quillmar-inspect.exe" \
    ctest --test-dir "$build" --tests-regex '^inspect\.' --no-tests=error --output-on-failure --parallel 2

echo "running quillmar-serve's HTTP cases against quillmar-serve.exe"
# The tests start the server by one path; Wine needs a word before it. Wine
# runs the program in its own process, so the tests' signals reach it (a
# timeout in between would take a kill itself and leave the server behind);
# ctest bounds each test's time.
printf '#!/bin/sh\nexec wine "%s" "$@"\n' "$root/build/windows-i686/quillmar-serve.exe" >"$work/quillmar-serve"
chmod +x "$work/quillmar-serve"
# Those that stop the server with SIGTERM are left out: Windows has no such
# signal, and Wine ends a program at once on it. Ctrl+C is checked below.
# One suite at a time, so that a suite renamed fails the run. Among them a
# 1.5 GB archive, which the 32-bit server reads without mapping it.
for suite in '^served_site\.' '^serve_command\.(Refuses|WrongCommandLines|ServesAnArchiveOfOneAndAHalf)'; do
    QUILLMAR_SERVE=$work/quillmar-serve \
        ctest --test-dir "$build" --tests-regex "$suite" --exclude-regex 'StopsWithStatusZero|AStalledLog' \
        --no-tests=error --output-on-failure --parallel 2
done

bash scripts/test-windows-site.sh "$work/site"

# quillmar_open_path on Windows: a UTF-8 path, whatever the ANSI code page,
# opens through the wide API, and a reason shows the path's UTF-8 bytes as
# the Linux build shows them; read again without a map, each document has
# the same position and digest. The path comes on standard input: a Windows
# program's arguments arrive in the ANSI code page.
echo "opening UTF-8 paths with quillmar_open_path"
folder="$work/paths/dossier-été-日本-😀"
mkdir -p "$folder"
"$build/quillmar-link" examples/site "$folder/site.bin" >/dev/null
for name in site.bin missing.bin; do
    printf '%s\n' "$folder/$name" >"$work/paths/path.txt"
    "$build/open-path-probe" <"$work/paths/path.txt" >"$work/paths/linux.out" || true
    timeout 300 wine "$root/build/windows-i686/open-path-probe.exe" <"$work/paths/path.txt" \
        >"$work/paths/windows.out" || true
    cmp -s "$work/paths/linux.out" "$work/paths/windows.out" ||
        fail "open-path-probe.exe on $name: $(cat "$work/paths/windows.out")"
done
grep -qF 'dossier-\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80/missing.bin: cannot open: No such file' \
    "$work/paths/windows.out" || fail "open-path-probe.exe: $(cat "$work/paths/windows.out")"
echo "quillmar_open_path: a UTF-8 path opens on Windows, and its reasons read as on Linux"

# quillmar_open_folder on Windows: the folder's walk through the Win32
# listing gives what the linker's archive of the same folder holds.
echo "opening a folder with quillmar_open_folder"
mkdir -p "$work/folder/site/a/deeper" "$work/folder/site/.well-known"
printf 'home' >"$work/folder/site/index.html"
printf 'twin' >"$work/folder/site/index.html.gz"
printf 'a' >"$work/folder/site/a/index.html"
printf 'a-b' >"$work/folder/site/a-b.html"
printf 'deep' >"$work/folder/site/a/deeper/app.js"
printf 'dot' >"$work/folder/site/.well-known/security.txt"
"$build/quillmar-link" "$work/folder/site" "$work/folder/site.qar" >/dev/null
(cd "$work/folder" && timeout 300 wine "$root/build/windows-i686/folder-compare.exe" site site.qar \
    >"$work/folder/windows.out" 2>&1) || fail "folder-compare.exe: $(cat "$work/folder/windows.out")"
tr -d '\r' <"$work/folder/windows.out" | grep -qx 'same 6 documents' ||
    fail "folder-compare.exe: $(cat "$work/folder/windows.out")"
echo "quillmar_open_folder: the Windows walk matches the linker's archive"

# The tools' folder watcher on Windows: changes, a file held open for
# writing, the waiting thread (tests/support/folder_watch_probe.cpp).
echo "watching a folder"
mkdir -p "$work/watched"
(cd "$work" && timeout 300 wine "$root/build/windows-i686/folder-watch-probe.exe" watched \
    >"$work/watch.out" 2>&1) || fail "folder-watch-probe.exe: $(cat "$work/watch.out")"
echo "folder watch: changes are seen at the next take on Windows"

# The archive library on Windows: the example program, linked with a site,
# must list what the Linux build of the same program lists, find a document
# through GetModuleFileNameW and a view of its own file, and without an
# archive say so and fail. Standard output is compared byte for byte: a
# document holding every byte value comes out as it went in, LF not turned
# into CR LF.
echo "reading the archive linked onto a Windows executable"
mkdir -p "$work/self"
cp -r examples/site "$work/self/site"
for high in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do
    for low in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do
        printf '%b' "\\x$high$low"
    done
done >"$work/self/site/every-byte.bin"
[ "$(wc -c <"$work/self/site/every-byte.bin")" = 256 ] || fail "every-byte.bin is not 256 bytes"
cp "$root/build/windows-i686/read-self.exe" "$work/self/bare.exe"
cp "$root/build/windows-i686/read-self.exe" "$work/self/read-self.exe"
cp "$build/read-self" "$work/self/read-self"
"$build/quillmar-link" "$work/self/site" "$work/self/read-self.exe" >/dev/null
"$build/quillmar-link" "$work/self/site" "$work/self/read-self" >/dev/null
(cd "$work/self" && timeout 600 wine read-self.exe </dev/null >listed.exe.txt && ./read-self >listed.txt)
{ [ -s "$work/self/listed.txt" ] && cmp "$work/self/listed.exe.txt" "$work/self/listed.txt"; } ||
    fail "read-self.exe listed: $(cat "$work/self/listed.exe.txt")"
for document in /every-byte.bin /img/logo.gif /index.html; do
    (cd "$work/self" && timeout 600 wine read-self.exe "$document" </dev/null >document.out)
    cmp "$work/self/document.out" "$work/self/site$document" ||
        fail "read-self.exe: $document differs from the file linked"
done
status=0
(cd "$work/self" && timeout 600 wine bare.exe </dev/null >/dev/null 2>"$work/self/bare.err") || status=$?
{ [ "$status" = 1 ] && grep -q 'bare.exe: no archive magic at the end' "$work/self/bare.err"; } ||
    fail "bare.exe: status $status, $(cat "$work/self/bare.err")"
echo "read-self.exe: lists and serves its own archive byte for byte; without one it says so"

# The message box: a window named "error" that waits until it is dismissed;
# the run then ends with status 1, standard output holding only the banner.
echo "showing the message box on a virtual display"
check_context="message box"
# The desktop process that Wine started so far has no display, and every
# later program would draw on it unseen: begin again with a fresh server.
timeout 120 wineserver -k || true
timeout 120 wineserver -w || true
timeout 120 wineserver -p </dev/null >/dev/null 2>&1
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 300); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start"
display=:$(head -n 1 "$work/display")

mkdir -p "$work/box/site"
(
    cd "$work/box"
    status=0
    DISPLAY=$display timeout 600 wine "$exe" site missing/app.bin >out.txt 2>err.txt || status=$?
    echo "$status" >status.txt
) &
run_pid=$!

# Only a mapped window can be photographed.
window=$(DISPLAY=$display timeout 300 xdotool search --sync --onlyvisible --name '^error$' | head -n 1) ||
    fail "no window named \"error\" appeared"
kill -0 "$run_pid" 2>/dev/null || fail "the program did not wait for the box"
DISPLAY=$display timeout 60 import -window "$window" "$artifacts/message-box.png" || fail "no screenshot"
DISPLAY=$display timeout 60 xdotool key --window "$window" Return 2>/dev/null
wait "$run_pid"
[ "$(cat "$work/box/status.txt")" = 1 ] || fail "exit status $(cat "$work/box/status.txt"), not 1"
[ "$(cat "$work/box/out.txt")" = $'Quillmar Linker\r' ] || fail "standard output held more than the banner"
[ ! -e "$work/box/missing" ] || fail "a folder was created"
echo "message box: shown, dismissed with Return, exit status 1; screenshot in $artifacts/message-box.png"
