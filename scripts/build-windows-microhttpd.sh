#!/usr/bin/env bash
# Builds GNU libmicrohttpd, on which quillmar-serve runs, as a static library for
# 32-bit x86 Windows: Debian ships it for Linux only. The source is Debian's
# own package of the version the Linux build uses, fetched with apt-get source
# through a sources list of its own (nothing on the machine changes) and
# checked against the hashes below before a byte of it is unpacked.
#
#   scripts/build-windows-microhttpd.sh [FOLDER]   (default build/windows-microhttpd)
#
# Installs into FOLDER/prefix (lib/libmicrohttpd.a, include/microhttpd.h and
# lib/pkgconfig/libmicrohttpd.pc). A second run with the prefix in place does
# nothing. HTTPS is left out: Debian has no GnuTLS for MinGW-w64.
#
# Needs apt, dpkg-dev (dpkg-source), make and the MinGW-w64 cross compiler;
# scripts/install-test-deps.sh installs them on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSION=0.9.75-6
DSC=libmicrohttpd_0.9.75-6.dsc
DSC_SHA256=c0f8a9cd77c41285d2d48fc68bbee2e460a55042fcd5d3f6b9946c017d4b6846
ORIG=libmicrohttpd_0.9.75.orig.tar.xz
ORIG_SHA256=796e7e217a4802679fcac667a4e98501c53185dcf50ca0583870e84192620131
HOST=i686-w64-mingw32

folder=$(realpath -m "${1:-build/windows-microhttpd}")
prefix=$folder/prefix
stamp=$prefix/built-from-$VERSION
if [ -f "$stamp" ] && [ -f "$prefix/lib/libmicrohttpd.a" ]; then
    exit 0
fi

started=$SECONDS
rm -rf "$folder/apt" "$folder/source" "$prefix"
mkdir -p "$folder/apt/lists/partial" "$folder/apt/cache/archives/partial" "$folder/source"
cat >"$folder/apt/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
EOF
# Only this folder's sources list, package lists and cache: the machine's
# own apt configuration and state stay as they are.
apt_options=(
    -o "Dir::Etc::sourcelist=$folder/apt/sources.list"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$folder/apt/lists"
    -o "Dir::Cache=$folder/apt/cache"
    -o "APT::Sandbox::User=$(id -un)"
)
apt-get -q "${apt_options[@]}" update >"$folder/apt.log" 2>&1 || { cat "$folder/apt.log" >&2; exit 1; }
(cd "$folder/source" && apt-get -q "${apt_options[@]}" source --download-only "libmicrohttpd=$VERSION") \
    >>"$folder/apt.log" 2>&1 || { cat "$folder/apt.log" >&2; exit 1; }

# The pins: the .dsc names the hash of the Debian tarball, which dpkg-source
# checks while unpacking.
(cd "$folder/source" && sha256sum --check --quiet) <<EOF
$DSC_SHA256  $DSC
$ORIG_SHA256  $ORIG
EOF
# Debian's patches on top of the original tarball (a security fix), as on Linux.
(cd "$folder/source" && dpkg-source -x "$DSC" tree) >>"$folder/apt.log" 2>&1 ||
    { cat "$folder/apt.log" >&2; exit 1; }

cd "$folder/source/tree"
# Windows threads, and poll or select: Windows has no epoll or sendfile.
./configure -q --host=$HOST CC=$HOST-gcc-posix --prefix="$prefix" \
    --enable-static --disable-shared --disable-https --without-gnutls \
    --disable-doc --disable-examples --disable-curl --disable-nls >"$folder/build.log" 2>&1 ||
    { tail -n 30 "$folder/build.log" >&2; exit 1; }
make -s -j"$(nproc)" -C src/microhttpd >>"$folder/build.log" 2>&1 || { tail -n 30 "$folder/build.log" >&2; exit 1; }
{
    make -s -C src/microhttpd install
    make -s -C src/include install
    make -s install-pkgconfigDATA
} >>"$folder/build.log" 2>&1
touch "$stamp"
echo "libmicrohttpd $VERSION for $HOST built in $((SECONDS - started)) s into $prefix"
