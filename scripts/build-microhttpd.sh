#!/usr/bin/env bash
# Builds GNU libmicrohttpd, the HTTP engine quillmar-serve runs on, as a static
# library: for Linux (with HTTPS through the system's GnuTLS) or for 32-bit x86
# Windows (HTTP only: Debian has no GnuTLS for MinGW-w64). Debian 12 ships
# 0.9.75, whose request parsing is too lenient for a server facing the public;
# the source is Debian 13's own package of 1.0.1, fetched with apt-get source
# through a sources list of its own (nothing on the machine changes), checked
# against the hashes below before a byte of it is unpacked, with Debian's
# patches and ours (third_party/microhttpd/) applied.
#
#   scripts/build-microhttpd.sh linux|windows [FOLDER]
#
# Installs into FOLDER/prefix (default build/microhttpd/linux or
# build/microhttpd/windows), where CMake looks for it: lib/libmicrohttpd.a,
# include/microhttpd.h and lib/pkgconfig/libmicrohttpd.pc. A second run with
# the prefix in place does nothing.
#
# Needs apt, dpkg-dev (dpkg-source), make, patch and a C compiler (Linux:
# gcc and libgnutls28-dev; Windows: the MinGW-w64 cross compiler);
# scripts/install-test-deps.sh installs them on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSION=1.0.1-4
DSC=libmicrohttpd_1.0.1-4.dsc
DSC_SHA256=4c5ee2a49beb5b9b667fa6816acdc99f3fb0686b6abdfbe1303e304128cff055
ORIG=libmicrohttpd_1.0.1.orig.tar.gz
ORIG_SHA256=a89e09fc9b4de34dde19f4fcb4faaa1ce10299b9908db1132bbfa1de47882b94
DEBIAN=libmicrohttpd_1.0.1-4.debian.tar.xz
DEBIAN_SHA256=fde0a454e4e24a064309e08336ca4e0c8d3157a05dbfad563c587c1322289587
patches=$PWD/third_party/microhttpd

system=${1:-}
case $system in
linux)
    # HTTPS through the system's GnuTLS, poll and epoll, sendfile.
    configure=(--enable-https --with-gnutls)
    ;;
windows)
    # Windows threads, and poll or select: Windows has no epoll or sendfile.
    configure=(--host=i686-w64-mingw32 CC=i686-w64-mingw32-gcc-posix --disable-https --without-gnutls)
    ;;
*)
    echo "usage: scripts/build-microhttpd.sh linux|windows [FOLDER]" >&2
    exit 2
    ;;
esac
folder=$(realpath -m "${2:-build/microhttpd/$system}")
prefix=$folder/prefix
# The stamp names the patches too, so that a changed patch builds again.
stamp=$prefix/built-from-$VERSION-$(cat "$patches"/*.patch | sha256sum | cut -c1-12)
if [ -f "$stamp" ] && [ -f "$prefix/lib/libmicrohttpd.a" ]; then
    exit 0
fi

started=$SECONDS
rm -rf "$folder/apt" "$folder/source" "$prefix"
mkdir -p "$folder/apt/lists/partial" "$folder/apt/cache/archives/partial" "$folder/source"
cat >"$folder/apt/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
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

# The pins; dpkg-source checks the tarballs against the .dsc again.
(cd "$folder/source" && sha256sum --check --quiet) <<EOF
$DSC_SHA256  $DSC
$ORIG_SHA256  $ORIG
$DEBIAN_SHA256  $DEBIAN
EOF
(cd "$folder/source" && dpkg-source -x "$DSC" tree) >>"$folder/apt.log" 2>&1 ||
    { cat "$folder/apt.log" >&2; exit 1; }
cd "$folder/source/tree"
for patch in "$patches"/*.patch; do
    patch -s -p1 <"$patch"
done

# Only what the server uses: no authentication, cookies, POST parsing or
# protocol upgrades, so none of their parsers faces a client.
./configure -q "${configure[@]}" --prefix="$prefix" --enable-static --disable-shared \
    --disable-doc --disable-examples --disable-tools --disable-curl --disable-nls \
    --disable-bauth --disable-dauth --disable-cookie --disable-postprocessor --disable-httpupgrade \
    >"$folder/build.log" 2>&1 || { tail -n 30 "$folder/build.log" >&2; exit 1; }
make -s -j"$(nproc)" -C src/microhttpd >>"$folder/build.log" 2>&1 || { tail -n 30 "$folder/build.log" >&2; exit 1; }
{
    make -s -C src/microhttpd install
    make -s -C src/include install
    make -s install-pkgconfigDATA
} >>"$folder/build.log" 2>&1
touch "$stamp"
echo "libmicrohttpd $VERSION for $system built in $((SECONDS - started)) s into $prefix"
