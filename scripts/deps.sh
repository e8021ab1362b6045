#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, as root. Safe to run
# again: packages already present are left alone.
set -euo pipefail

need_cross=${CORVALITH_CROSS:-1}

if [ "$(id -u)" -ne 0 ]; then
    echo "deps.sh: run as root (it calls apt-get)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive

packages=(build-essential cmake ninja-build pkg-config git clang-format
          libasound2-dev libgtest-dev libbenchmark-dev
          e2fsprogs util-linux fio netpbm file dpkg-dev
          lintian devscripts man-db)
# The kernel's DRM request headers: Debian's linux-libc-dev leaves them out,
# its cross-header package for the host's own architecture has them.
packages+=("linux-libc-dev-$(dpkg --print-architecture)-cross")
if [ "$need_cross" = 1 ]; then
    dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
    packages+=(g++-aarch64-linux-gnu qemu-user-static
               libasound2-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64)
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
