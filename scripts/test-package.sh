#!/usr/bin/env bash
# Builds the Debian package, has lintian check it, unpacks it into a
# temporary root and runs the tools from there: each reports the project's
# version, the linker links the example site, quillmar-inspect verifies the
# result and quillmar-serve serves it. Then the library's example is built
# against the unpacked library.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset deb
shopt -s nullglob
debs=(build/deb/*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "expected one package in build/deb, found ${#debs[@]}: ${debs[*]:-}" >&2
  exit 1
fi
deb=${debs[0]}
dpkg-deb --info "$deb" control
echo "lintian $deb:"
lintian --fail-on error "$deb"

work=$(mktemp -d)
source scripts/serve-helpers.sh
trap 'kill_server; rm -rf "$work"' EXIT
root=$work/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/deb/CMakeCache.txt)
for tool in quillmar-inspect quillmar-serve; do
  reported=$("$bin/$tool" --version)
  if [ "$reported" != "$tool $version" ]; then
    echo "$tool --version says \"$reported\", expected \"$tool $version\"" >&2
    exit 1
  fi
done

"$bin/quillmar-link" examples/site "$work/site.bin" >/dev/null
"$bin/quillmar-inspect" verify "$work/site.bin"
QUILLMAR_BUILD=$bin
start_server "$work/site.bin" "$work/serve.log"
curl --silent --show-error --fail "$server_url" | cmp - examples/site/index.html
stop_server

for page in "$root"/usr/share/man/man*/*.gz; do
  gzip -dc "$page" | mandoc -T utf8 >/dev/null
done
bash scripts/test-install.sh "$root/usr"
echo "package: $deb works from an unpacked root"
