#!/usr/bin/env bash
# Installs the Debian 12 packages that scripts/test.sh needs and this machine
# lacks. As root it runs apt-get itself; otherwise it prints the one command
# to run and fails. Ends with nothing to do when everything is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every package the tests use, in one place.
packages=(
  # building and the test framework
  ca-certificates cmake ninja-build make g++ libgtest-dev googletest pkgconf
  # quillmar-serve's libmicrohttpd (built from source: its TLS, and patch)
  # and the clients that test it
  libgnutls28-dev patch libcpp-httplib-dev chromium wrk curl wget openssl brotli nginx-light
  # node drives Chromium in the browser tests and checks the live-reload script
  nodejs
  # quillmar-prepare's compressors
  libbrotli-dev libdeflate-dev
  # fuzzing the archive reader
  clang libclang-rt-14-dev
  # the Windows build and its message box under Wine
  g++-mingw-w64-i686-posix xvfb xdotool imagemagick
  # sites carried in sections (binutils for both systems) and signed programs
  binutils binutils-mingw-w64-i686 osslsigncode
  # the Debian package, its manual pages and its checks
  dpkg-dev fakeroot file lintian mandoc
  # the linker's fault tests: a kill at each write, append-only targets,
  # capabilities a failed run must leave
  strace e2fsprogs libcap2-bin
  # the lint step's check of the shell scripts
  shellcheck
)
# Wine with its recommended libraries (its X11 driver loads them for the
# message box), and the 32-bit half that runs the 32-bit Windows build.
wine_packages=(wine wine32:i386)

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" = "ii " ]
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
missing_wine=()
for package in "${wine_packages[@]}"; do
  installed "$package" || missing_wine+=("$package")
done
if [ ${#missing[@]} -ne 0 ] || [ ${#missing_wine[@]} -ne 0 ]; then
  # The same steps, run here as root or printed for someone who is.
  steps=()
  if [ ${#missing_wine[@]} -ne 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    steps+=("dpkg --add-architecture i386")
  fi
  steps+=("apt-get update -q")
  if [ ${#missing[@]} -ne 0 ]; then
    steps+=("apt-get install -y -q --no-install-recommends ${missing[*]}")
  fi
  if [ ${#missing_wine[@]} -ne 0 ]; then
    steps+=("apt-get install -y -q ${missing_wine[*]}")
  fi
  if [ "$(id -u)" -ne 0 ]; then
    line=$(printf ' && %s' "${steps[@]}")
    echo "the tests need packages this machine lacks; as root, run:" >&2
    echo "  ${line# && }" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  for step in "${steps[@]}"; do
    $step
  done
elif [ "$(id -u)" -ne 0 ]; then
  exit 0
fi
# Some virtual machines' kernels run no 32-bit program at all; Wine's 32-bit
# loader then runs under QEMU. Does nothing where Wine already starts.
bash scripts/i386-emulation.sh
