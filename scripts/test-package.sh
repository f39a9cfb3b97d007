#!/usr/bin/env bash
# Builds the two Debian packages, has lintian check them, and unpacks each
# into a temporary root of its own. The tools run from theirs: each reports
# the project's version, the linker links the example site, quillmar-inspect
# verifies the result and quillmar-serve serves it. The library's examples,
# in C and C++, are built against the unpacked development package alone,
# which must need nothing at run time and suggest the tools.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/checks.sh

rm -f build/deb/*.deb # packages of an earlier version would be counted
cmake --workflow --preset deb
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/deb/CMakeCache.txt)
arch=$(dpkg --print-architecture)
deb=build/deb/quillmar_${version}-1_${arch}.deb
dev_deb=build/deb/libquillmar-archive-dev_${version}-1_${arch}.deb
shopt -s nullglob
debs=(build/deb/*.deb)
if [ ${#debs[@]} -ne 2 ] || [ ! -f "$deb" ] || [ ! -f "$dev_deb" ]; then
  fail "expected $deb and $dev_deb in build/deb, found: ${debs[*]:-nothing}"
fi
for package in "$deb" "$dev_deb"; do
  dpkg-deb --info "$package" control
  echo "lintian $package:"
  lintian --fail-on error,warning "$package"
done
field() { dpkg-deb --field "$1" "$2"; }
# The server carries its HTTP engine; the engine's TLS library is a dependency.
depends=$(field "$deb" Depends)
if [[ $depends == *libmicrohttpd* || $depends != *libgnutls* ]]; then
  fail "$deb: expected libgnutls and no libmicrohttpd in its Depends line: $depends"
fi
if [[ $depends != *libbrotli* || $depends != *libdeflate* ]]; then
  fail "$deb: expected quillmar-prepare's libbrotli and libdeflate in its Depends line: $depends"
fi
if [ -n "$(field "$dev_deb" Depends)" ] || [ "$(field "$dev_deb" Suggests)" != quillmar ]; then
  fail "$dev_deb: expected no Depends and Suggests: quillmar"
fi

work=$(mktemp -d)
source scripts/serve-helpers.sh
trap 'kill_server; rm -rf "$work"' EXIT
root=$work/root
dev_root=$work/dev-root
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$dev_deb" "$dev_root"
bin=$root/usr/bin
for tool in quillmar-inspect quillmar-serve quillmar-prepare; do
  reported=$("$bin/$tool" --version)
  if [ "$reported" != "$tool $version" ]; then
    fail "$tool --version says \"$reported\", expected \"$tool $version\""
  fi
done

"$bin/quillmar-link" examples/site "$work/site.bin" >/dev/null
"$bin/quillmar-inspect" verify "$work/site.bin"
QUILLMAR_BUILD=$bin
start_server "$work/site.bin" "$work/serve.log"
curl --silent --show-error --fail "$server_url" | cmp - examples/site/index.html
stop_server

for page in "$root"/usr/share/man/man*/*.gz "$dev_root"/usr/share/man/man*/*.gz; do
  gzip -dc "$page" | mandoc -T utf8 >/dev/null
done
# Every function of the interface has its manual page (or a link to one).
for function in $(grep -o 'quillmar_[a-z0-9_]*(' "$dev_root/usr/include/quillmar/archive.h" | tr -d '(' | sort -u); do
  if [ ! -e "$dev_root/usr/share/man/man3/$function.3.gz" ]; then
    fail "$dev_deb: no manual page for $function"
  fi
done
bash scripts/test-install.sh "$dev_root/usr" "$root/usr"
echo "packages: $deb and $dev_deb work from unpacked roots"
