#!/usr/bin/env bash
# Builds the library's examples out of tree against an installed archive
# library, as a server author would: the C one (read-self) as a C-only CMake
# project (find_package(quillmar CONFIG)) and with cc and pkg-config alone,
# the C++ one (list-site) the same two ways. Each program then gets a site
# linked onto its own executable and must read it back: read-self its
# listing and bytes, list-site the digests sha256sum gives for a random
# tree. list-site also meets a table of files that are not good archives,
# and the installed static library is checked for leaking names. With the
# tools installed too, an extraction is checked with list --sha256 and
# sha256sum -c.
#
# usage: scripts/test-install.sh [PREFIX [TOOLS_PREFIX]]
#   PREFIX: an installed tree (an unpacked -dev package's usr, say); without
#   it, the build in QUILLMAR_BUILD (default build/ci; absolute, or relative
#   to the source tree) is installed into a temporary prefix first. TOOLS_PREFIX: where bin/quillmar-link and
#   bin/quillmar-inspect are, when not in PREFIX.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/checks.sh
source "$root/scripts/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -ge 1 ]; then
    prefix=$1
else
    prefix="$work/prefix"
    cmake --install "$(cd "$root" && cd "${QUILLMAR_BUILD:-build/ci}" && pwd)" --prefix "$prefix" >/dev/null
fi
tools=${2:-$prefix}
link_program="$tools/bin/quillmar-link"
inspect_program="$tools/bin/quillmar-inspect"

site="$work/site"
mkdir -p "$site/css"
printf '<p>read from my own executable</p>\n' >"$site/index.html"
printf 'body { margin: 0 }\n' >"$site/css/main.css"
expected='/css/main.css text/css 19
/index.html text/html 35'

# A random tree: sizes around the digest's 64-byte blocks and the page
# size, in folders, with spaces and upper-case extensions.
random_site="$work/random-site"
mkdir -p "$random_site/a folder/deeper"
for size in 0 1 55 56 64 4095 4096 70001; do
    head -c "$size" /dev/urandom >"$random_site/a folder/file-$size.bin"
done
head -c 3000 /dev/urandom >"$random_site/a folder/deeper/PAGE.HTML"
head -c 100000 /dev/urandom >"$random_site/top level.png"

check_c() {
    local program=$1 how=$2
    "$link_program" "$site" "$program" >/dev/null
    [ "$("$program")" = "$expected" ] || fail "$how: wrong listing"
    cmp -s <("$program" /index.html) "$site/index.html" || fail "$how: wrong document bytes"
    echo "$how: read-self reads its own archive"
}

check_cpp() {
    local program=$1 how=$2
    "$link_program" "$random_site" "$program" >/dev/null
    # list-site: DIGEST TYPE PATH; sha256sum: DIGEST  NAME.
    local ours theirs
    ours=$("$program" | awk '{ print $1, substr($0, index($0, " /") + 2) }' | sort)
    theirs=$(cd "$random_site" && find . -type f -printf '%P\n' | sort | while IFS= read -r name; do
        printf '%s %s\n' "$(sha256sum <"$name" | cut -d' ' -f1)" "$name"
    done | sort)
    [ "$ours" = "$theirs" ] || fail "$how: digests differ from sha256sum:"$'\n'"$ours"$'\n---\n'"$theirs"
    "$program" | grep ' text/html /a folder/deeper/PAGE.HTML$' >/dev/null || fail "$how: .HTML is not text/html"
    echo "$how: list-site's digests of a random tree are sha256sum's"
}

# What list-site makes of files that are not good archives: the status
# tells "no site" (2) from the rest (1).
check_statuses() {
    local program=$1 how=$2
    local files="$work/status-files"
    rm -rf "$files" && mkdir -p "$files/folder"
    printf 'just words\n' >"$files/plain"
    # document_count 5, archive_length 4, magic: five headers cannot fit.
    printf 'x\005\000\000\000\004\000\000\000\372\014\000\000' >"$files/damaged"
    local path status got
    while read -r path status; do
        "$program" "$files/$path" >/dev/null 2>&1 && got=0 || got=$?
        [ "$got" = "$status" ] || fail "$how: $path: status $got, expected $status"
    done <<'TABLE'
missing 1
folder 1
plain 2
damaged 1
TABLE
    "$program" "$program" >/dev/null || fail "$how: a linked program does not open"
    echo "$how: list-site tells missing, folder, no archive, damaged and good apart"
}

# CMake, C-only and C++-only projects that name nothing but quillmar::archive.
cmake -S "$root/examples/read-self" -B "$work/with-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
check_c "$work/with-cmake/read-self" "find_package(quillmar CONFIG), C"
cmake -S "$root/examples/list-site" -B "$work/with-cmake-cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build "$work/with-cmake-cpp" >/dev/null
check_cpp "$work/with-cmake-cpp/list-site" "find_package(quillmar CONFIG), C++"
check_statuses "$work/with-cmake-cpp/list-site" "find_package(quillmar CONFIG), C++"

# pkg-config and the compiler, nothing else.
pkg_config_path=$(find "$prefix" -name quillmar-archive.pc -printf '%h\n' | head -n 1)
flags=$(PKG_CONFIG_PATH="$pkg_config_path" pkg-config --cflags --libs --static quillmar-archive)
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -Wall -Wextra -Werror "$root/examples/read-self/read_self.c" $flags -o "$work/read-self-pc"
check_c "$work/read-self-pc" "pkg-config quillmar-archive, C"
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror "$root/examples/list-site/list_site.cpp" $flags \
    -o "$work/list-site-pc"
check_cpp "$work/list-site-pc" "pkg-config quillmar-archive, C++"

# The installed static library keeps its internal names to itself.
library=$(find "$prefix" -name libquillmar-archive.a | head -n 1)
include_dir=$(find "$prefix" -path '*/quillmar/archive.h' -printf '%h\n' | head -n 1)
bash "$root/library/tests/check-symbols.sh" "$library" "$include_dir/.."

# Extract, then sha256sum -c on the digests quillmar-inspect lists.
if [ -x "$inspect_program" ]; then
    "$link_program" "$random_site" "$work/random.bin" >/dev/null
    "$inspect_program" list --sha256 "$work/random.bin" >"$work/random.sha256"
    "$inspect_program" extract "$work/random.bin" "$work/extracted" >/dev/null
    (cd "$work/extracted" && sha256sum --strict --quiet -c "$work/random.sha256")
    echo "quillmar-inspect: extract, then sha256sum -c on list --sha256, passes"
fi
