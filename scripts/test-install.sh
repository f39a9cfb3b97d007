#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds examples/read-self
# out of tree against what was installed, as a server author would: once as
# a C-only CMake project (find_package(quillmar CONFIG)), once with cc and
# pkg-config alone. Each program then gets a site linked onto its own
# executable and must list it and hand back its bytes.
#
# usage: scripts/test-install.sh    (QUILLMAR_BUILD: the build folder, default build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${QUILLMAR_BUILD:-build/release}"
link_program="$build/quillmar-link"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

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
