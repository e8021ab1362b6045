#!/usr/bin/env bash
# compare_fio_random.sh in the device lab (lab/): corvalith-emmc --random
# against fio on an ext4 virtio disk of a real arm64 Linux kernel, on three
# forms of that disk, one guest each:
#   plain      the host's page cache answers each request, so a request waits
#              only for the emulated processor; its pace varies two- to
#              threefold from one run to the next, tool for tool
#   throttled  qemu's throttling holds the disk to IOPS requests a second: a
#              steady pace, but a rate limit is not a latency (at a fixed
#              pace a request waits in the device for the period less the
#              tool's own time between requests)
#   delayed    the kernel's delay target holds every request DELAY_MS before
#              it reaches the disk (lab.sh run --disk-delay), in timer ticks
#              of 4 ms: a device of a set service time, as a flash part's
#              own time dominates a small request on a board
#
# Usage: compare_fio_random_lab.sh [REPETITIONS] [IOPS] [DELAY_MS] [DISK...]
#        (defaults 5, 1000, 4, and all three disks)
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
delay=${3:-4}
shift $(($# < 3 ? $# : 3))
disks=("$@")
[ ${#disks[@]} -gt 0 ] || disks=(plain throttled delayed)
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
timeout=$((reps * 200 + 300))
for disk in "${disks[@]}"; do
    case $disk in
    plain)
        echo "== the lab's disk (the host's page cache behind it)"
        form=() ;;
    throttled)
        echo "== the lab's disk throttled to $iops requests a second"
        form=(--disk-iops "$iops") ;;
    delayed)
        echo "== the lab's disk, each request held $delay ms (timer ticks of 4 ms)"
        form=(--disk-delay "$delay") ;;
    *)
        echo "no disk form $disk (plain, throttled, delayed)" >&2
        exit 2 ;;
    esac
    bash "$top/lab/lab.sh" run --disk 1400 "${form[@]}" --timeout "$timeout" \
        --with "$fio" --with "$here/compare_fio_random.sh" --script "$cmd"
done
