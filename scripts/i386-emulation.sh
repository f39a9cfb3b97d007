#!/usr/bin/env bash
# Makes 32-bit x86 Linux programs (Wine's 32-bit loader) run on a machine
# whose kernel runs none, as some virtual machines' kernels do: the kernel
# then hands every such program to qemu-i386 through binfmt_misc. Debian 12's
# QEMU 7.2 maps the loader's memory where Windows keeps its shared user data
# (Wine fails with "failed to map the shared user data"); QEMU 10 from
# bookworm-backports does not. Does nothing where Wine already starts.
set -euo pipefail

if timeout 120 /usr/lib/wine/wine --version >/dev/null 2>&1; then
    exit 0
fi
echo "this machine runs no 32-bit x86 program: running them under QEMU's user-mode emulation"

cat >/etc/apt/sources.list.d/bookworm-backports.sources <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt-get update -q
apt-get install -y -q --no-install-recommends -t bookworm-backports qemu-user

binfmt=/proc/sys/fs/binfmt_misc
mountpoint -q "$binfmt" || mount -t binfmt_misc binfmt_misc "$binfmt"
# A handler left by an older QEMU would keep that QEMU's binary open.
if [ -e "$binfmt/qemu-i386" ]; then
    echo -1 >"$binfmt/qemu-i386"
fi
# ELF, 32-bit, little-endian, executable or shared object, machine i386;
# F opens the emulator now, so the handler works whatever the caller sees.
printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
    >"$binfmt/register"

timeout 300 /usr/lib/wine/wine --version
