#!/usr/bin/env bash
# compare_fio_random.sh in the device lab (lab/): corvalith-emmc --random
# against fio on an ext4 virtio disk of a real arm64 kernel, twice in a row:
# on the lab's plain disk, where the host's page cache answers each request
# and the emulated processor is all a request waits for (its pace varies two-
# to threefold from one run to the next), and on the same disk throttled to
# IOPS requests a second (qemu's throttling), which holds both tools to one
# steady pace. A rate limit is not a latency: at a fixed pace a request waits
# in the device for the period less the tool's own time between requests.
#
# Usage: compare_fio_random_lab.sh [REPETITIONS] [IOPS]   (default 5, 1000)
#
# Needs the presets default, aarch64 and aarch64-static built, and Debian's
# source entries (scripts/deps.sh adds them). The lab's set-up is brought up
# to date first (lab/lab.sh setup), so that the guest's corvalith-emmc is the
# aarch64 build's own. A static aarch64 fio is built once from Debian's fio
# source package into build/bench-fio/ and handed to the guest beside the
# script.

set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
reps=${1:-5}
iops=${2:-1000}
dir=$top/build/bench-fio
fio=$dir/fio

if [ ! -x "$fio" ]; then
    echo "building a static aarch64 fio from Debian's source package in $dir" >&2
    rm -rf "$dir/src"
    mkdir -p "$dir/src"
    (cd "$dir/src" && apt-get source -q fio >/dev/null)
    src=$(find "$dir/src" -mindepth 1 -maxdepth 1 -type d -name 'fio-*' | head -n 1)
    [ -n "$src" ] || { echo "apt-get source fio gave no source tree" >&2; exit 1; }
    (cd "$src" &&
        ./configure --cc=aarch64-linux-gnu-gcc --build-static --disable-native \
            --disable-numa --disable-rdma --disable-rados --disable-rbd --disable-http \
            --disable-gfapi --disable-libnfs --disable-lex --disable-pmem --disable-xnvme \
            --disable-libzbc --disable-tcmalloc --disable-dfs >"$dir/configure.log" 2>&1 &&
        make -j"$(nproc)" fio >"$dir/make.log" 2>&1) ||
        { echo "building fio failed: see $dir/configure.log and $dir/make.log" >&2; exit 1; }
    cp "$src/fio" "$fio"
fi

bash "$top/lab/lab.sh" setup

cmd=$(mktemp)
trap 'rm -f "$cmd"' EXIT
echo "CORVALITH_EMMC=/lab/bin/corvalith-emmc FIO=/share/fio sh /share/compare_fio_random.sh /mnt/disk $reps" >"$cmd"
# Each repetition is two runs of about 25 s of passes and a layout, emulated.
timeout=$((reps * 150 + 300))
for throttle in "" "$iops"; do
    if [ -z "$throttle" ]; then
        echo "== the lab's disk (the host's page cache behind it)"
    else
        echo "== the lab's disk throttled to $throttle requests a second"
    fi
    bash "$top/lab/lab.sh" run --disk 1400 ${throttle:+--disk-iops "$throttle"} \
        --timeout "$timeout" --with "$fio" --with "$here/compare_fio_random.sh" --script "$cmd"
done
