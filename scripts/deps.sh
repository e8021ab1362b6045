#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, as root. Safe to run
# again: packages already present are left alone.
#
# usage: scripts/deps.sh [--board]
#   (nothing)  everything for every preset, its tests, the benchmarks and the lab
#   --board    only what the board builds need (the aarch64 and aarch64-static
#              presets: configure, build, cpack); their tests need the rest
#
# What it changes on the machine: apt-get update and apt-get install of the
# packages below (without recommended ones); arm64 added to dpkg's foreign
# architectures (dpkg --add-architecture arm64); and, through alsa-static.sh,
# a deb-src entry for the configured Debian archives
# (/etc/apt/sources.list.d/corvalith-deb-src.sources or .list) so that
# apt-get source can fetch alsa-lib, which is then built in build/alsa-static/
# of this tree. Nothing else outside the tree.
set -euo pipefail

need_cross=${CORVALITH_CROSS:-1}
board_only=0
case ${1:-} in
'') ;;
--board) board_only=1 need_cross=1 ;;
*)
    echo "usage: scripts/deps.sh [--board]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    echo "deps.sh: run as root (it calls apt-get)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive

if [ $board_only = 1 ]; then
    # The cross compiler brings the arm64 kernel headers (DRM requests
    # included); the presets build their tests too, hence GoogleTest; cpack
    # needs dpkg-dev and file; the static alsa-lib needs dpkg-dev's
    # apt-get source.
    packages=(build-essential cmake pkg-config dpkg-dev file)
else
    packages=(build-essential cmake ninja-build pkg-config git clang-format
              libasound2-dev libgtest-dev libbenchmark-dev
              e2fsprogs util-linux fio netpbm file dpkg-dev
              lintian devscripts man-db valgrind)
    # The device lab (lab/): qemu's arm64 machine, the guest's root made with
    # cpio, its kernel unpacked (xz) and vkms built with the kernel's own make.
    packages+=(qemu-system-arm cpio gzip xz-utils make binutils-aarch64-linux-gnu)
    # The kernel's DRM request headers: Debian's linux-libc-dev leaves them out,
    # its cross-header package for the host's own architecture has them.
    packages+=("linux-libc-dev-$(dpkg --print-architecture)-cross")
fi
if [ "$need_cross" = 1 ]; then
    dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
    packages+=(g++-aarch64-linux-gnu libasound2-dev:arm64 libgtest-dev:arm64)
    # Running the board builds' tests under qemu-user; and Debian's dynamic
    # qemu-aarch64 (qemu-user), the only one that loads the instruction-counting
    # plugin of bench/frames/frame_counts.py.
    [ $board_only = 1 ] || packages+=(qemu-user-static qemu-user libstdc++6:arm64)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The static board build's alsa-lib, from Debian's source package (cached).
if [ "$need_cross" = 1 ]; then
    bash "$(dirname "$0")/alsa-static.sh"
fi
