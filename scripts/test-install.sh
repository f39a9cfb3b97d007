#!/usr/bin/env bash
# Builds examples/read-self out of tree against an installed archive library,
# as a server author would: once as a C-only CMake project
# (find_package(quillmar CONFIG)), once with cc and pkg-config alone. Each
# program then gets a site linked onto its own executable by the installed
# quillmar-link and must list it and hand back its bytes.
#
# usage: scripts/test-install.sh [PREFIX]
#   PREFIX: an installed tree (an unpacked package's usr, say); without it,
#   the build in QUILLMAR_BUILD (default build/ci) is installed into a
#   temporary prefix first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -ge 1 ]; then
    prefix=$1
else
    prefix="$work/prefix"
    cmake --install "$root/${QUILLMAR_BUILD:-build/ci}" --prefix "$prefix" >/dev/null
fi
link_program="$prefix/bin/quillmar-link"

site="$work/site"
mkdir -p "$site/css"
printf '<p>read from my own executable</p>\n' >"$site/index.html"
printf 'body { margin: 0 }\n' >"$site/css/main.css"
expected='/css/main.css text/css 19
/index.html text/html 35'

check() {
    local program=$1 how=$2
    "$link_program" "$site" "$program" >/dev/null
    [ "$("$program")" = "$expected" ] || { echo "$how: wrong listing" >&2; exit 1; }
    cmp -s <("$program" /index.html) "$site/index.html" || { echo "$how: wrong document bytes" >&2; exit 1; }
    echo "$how: read-self reads its own archive"
}

# CMake, a C-only project that names nothing but quillmar::archive.
cmake -S "$root/examples/read-self" -B "$work/with-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
check "$work/with-cmake/read-self" "find_package(quillmar CONFIG)"

# pkg-config and the C compiler, nothing else.
pkg_config_path=$(find "$prefix" -name quillmar-archive.pc -printf '%h\n' | head -n 1)
flags=$(PKG_CONFIG_PATH="$pkg_config_path" pkg-config --cflags --libs --static quillmar-archive)
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -Wall -Wextra -Werror "$root/examples/read-self/read_self.c" $flags -o "$work/read-self-pc"
check "$work/read-self-pc" "pkg-config quillmar-archive"
