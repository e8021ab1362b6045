#!/bin/bash
# Compares corvalith-emmc --random with fio making the same two passes on one
# filesystem: random 4 KiB writes, then random 4 KiB reads, 10 s each, one
# request in flight (psync, direct=1, iodepth=1, bs=4k), over a 512 MiB file
# laid out before the passes, the blocks drawn without repetition (fio's
# random map), the write pass's final flush inside its time (end_fsync=1).
# The tools alternate, and which goes first alternates, so that drift of the
# machine and of the device hits both alike; each figure is the median of the
# repetitions, with the median of the per-repetition ratios ("paired") and
# the range of the samples beside it, and every repetition's figures below.
#
# Usage: compare_fio_random.sh DIRECTORY [REPETITIONS]
#   CORVALITH_EMMC  the program to measure (default: build/default/emmc/corvalith-emmc
#                   of this checkout)
#   FIO             the fio to run (default: fio)
#
# Needs fio, awk and paste. Leaves nothing in DIRECTORY. Runs under busybox sh
# too: compare_fio_random_lab.sh runs it in a lab guest, on the guest's ext4
# virtio disk, with a static aarch64 fio built for the purpose.

set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "Usage: $0 DIRECTORY [REPETITIONS]" >&2
    exit 2
fi
dir=$1
reps=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
program=${CORVALITH_EMMC:-$here/../../build/default/emmc/corvalith-emmc}
fio=${FIO:-fio}

command -v "$fio" >/dev/null || { echo "fio is required" >&2; exit 1; }
[ -x "$program" ] || { echo "no program at $program (set CORVALITH_EMMC)" >&2; exit 1; }
[ -d "$dir" ] || { echo "$dir is not a directory" >&2; exit 1; }

work=$(mktemp -d)
fio_file=$dir/.compare-fio-random
cleanup() {
    rm -f "$fio_file"
    rm -rf "$work"
}
trap cleanup EXIT

# One run of the program: "DIRECTION IOPS P50_MS P99_MS" lines into $work/ours.
run_ours() {
    "$program" --random "$dir" >"$work/ours.out"
    awk '/^4 KiB random / { print $4, $5, $11, $14 }' "$work/ours.out" >>"$work/ours"
}

# One fio run, in one process as the program's run is: a job that lays the
# file out with 1 MiB writes and flushes it (not reported; without it, fio
# would only allocate the file, and reads of blocks that the random writes
# missed would come back from no device at all), then the two timed jobs. IOPS are the requests over the job's time (whole milliseconds, the
# final flush included); latencies are completion latencies, which for psync
# are the whole request.
run_fio() {
    rm -f "$fio_file"
    cat >"$work/random.fio" <<JOBS
[global]
filename=$fio_file
size=512m
ioengine=psync
direct=1
iodepth=1
bs=4k
time_based=1
runtime=10
stonewall
[layout]
rw=write
bs=1m
time_based=0
end_fsync=1
[write]
rw=randwrite
end_fsync=1
[read]
rw=randread
JOBS
    "$fio" --output-format=terse --terse-version=3 "$work/random.fio" >"$work/fio.out"
    # Terse version 3: field 3 the job's name; reads from field 6, writes
    # from field 47: total I/O (KiB), bandwidth, IOPS, runtime (ms), then
    # submission and completion latency (us): min, max, mean, deviation, then
    # the completion percentiles as "P%=USEC" fields, then total latency.
    awk -F';' '$3 != "layout" {
        base = ($3 == "write") ? 47 : 6
        ios = $(base) / 4; ms = $(base + 3)
        p50 = ""; p99 = ""
        for (i = base + 12; i <= base + 31; i++) {
            split($i, kv, "=")
            if (kv[1] == "50.000000%") p50 = kv[2] / 1000
            if (kv[1] == "99.000000%") p99 = kv[2] / 1000
        }
        printf "%s %.0f %.3f %.3f\n", $3, ios / (ms / 1000), p50, p99
    }' "$work/fio.out" >>"$work/fio"
    rm -f "$fio_file"
}

: >"$work/ours"
: >"$work/fio"
i=1
while [ $i -le "$reps" ]; do
    echo "repetition $i of $reps" >&2
    if [ $((i % 2)) = 1 ]; then
        run_ours; run_fio
    else
        run_fio; run_ours
    fi
    i=$((i + 1))
done

column() { # FILE DIRECTION FIELD: the samples, sorted
    awk -v d="$2" -v f="$3" '$1 == d { print $f }' "$1" | sort -g
}
median() {
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
          else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
range() { awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }

# The ratio of each repetition's two runs, which ran back to back: less
# open to drift of a shared device than the ratio of the medians.
paired() { # DIRECTION FIELD: the ratios ours / fio, sorted
    awk -v d="$1" -v f="$2" '$1 == d { print $f }' "$work/ours" >"$work/paired.ours"
    awk -v d="$1" -v f="$2" '$1 == d { print $f }' "$work/fio" | paste "$work/paired.ours" - |
        awk '$2 > 0 { print $1 / $2 }' | sort -g
}

fs_line=$(df -PT "$dir" 2>/dev/null | awk 'NR == 2 { print $1 " (" $2 ")" }') || fs_line=
echo "Filesystem: ${fs_line:-?} on $dir; medians of $reps repetitions (range ours / fio)"
printf '%-6s %-8s %10s %10s %7s %7s   %s\n' dir figure ours fio ratio paired range
for direction in write read; do
    for figure in IOPS p50_ms p99_ms; do
        case $figure in IOPS) f=2 ;; p50_ms) f=3 ;; p99_ms) f=4 ;; esac
        ours=$(column "$work/ours" $direction $f | median)
        theirs=$(column "$work/fio" $direction $f | median)
        pair=$(paired $direction $f | median)
        spread="$(column "$work/ours" $direction $f | range) / $(column "$work/fio" $direction $f | range)"
        awk -v d=$direction -v n=$figure -v o="$ours" -v t="$theirs" -v p="$pair" -v r="$spread" \
            'BEGIN { printf "%-6s %-8s %10.3f %10.3f %7.3f %7.3f   %s\n", d, n, o, t, (t > 0 ? o / t : 0), p, r }'
    done
done
echo "Each repetition (direction IOPS p50 p99, ours | fio):"
paste -d'|' "$work/ours" "$work/fio" | sed 's/^/  /; s/|/ | /'
