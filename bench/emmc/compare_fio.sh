#!/bin/bash
# Compares corvalith-emmc's six passes with the same passes made by fio (psync,
# direct=1, iodepth=1, 512 MiB, end_fsync=1 inside the timed write, the six
# jobs stonewalled in one fio run), and the
# 1 MiB write with dd (oflag=direct conv=fdatasync), on one filesystem, in one
# run. Runs are interleaved and their order alternates, so that drift of the
# machine hits every tool alike; each figure is the median of the repetitions.
#
# Usage: compare_fio.sh DIRECTORY [REPETITIONS]
#   CORVALITH_EMMC  the program to measure (default: build/default/emmc/corvalith-emmc
#                   of this checkout)
#
# Needs fio, dd and python3 (to read fio's JSON). Leaves nothing in DIRECTORY.

set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "Usage: $0 DIRECTORY [REPETITIONS]" >&2
    exit 2
fi
dir=$1
reps=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
program=${CORVALITH_EMMC:-$here/../../build/default/emmc/corvalith-emmc}

for tool in fio dd python3; do
    command -v "$tool" >/dev/null || { echo "$tool is required" >&2; exit 1; }
done
[ -x "$program" ] || { echo "no program at $program (set CORVALITH_EMMC)" >&2; exit 1; }
[ -d "$dir" ] || { echo "$dir is not a directory" >&2; exit 1; }

work=$(mktemp -d)
fio_file=$dir/.compare-fio-test
dd_file=$dir/.compare-dd-test
cleanup() {
    rm -f "$fio_file" "$dd_file"
    rm -rf "$work"
}
trap cleanup EXIT

sizes=(4 128 1024)
directions=(write read)

# One run of the program: appends "KIB DIRECTION MIB_PER_S" lines to $work/ours.
run_ours() {
    local out
    out=$("$program" "$dir")
    echo "$out" | awk '/ KiB (write|read) / { print $1, $3, $4 }' >>"$work/ours"
}

# One fio run of six stonewalled jobs in the program's order, back to back in
# one process as the program's passes are. Each write job starts on a missing
# file that it creates when it opens it (create_on_open: no laying out, no
# truncation to 512 MiB first), so that every write extends the file from
# empty as the program's writes do; each read job reads what the write left
# and then removes the file.
fio_jobs() {
    cat <<EOF
[global]
filename=$fio_file
size=512m
ioengine=psync
direct=1
iodepth=1
fallocate=none
create_serialize=0
create_on_open=1
stonewall
EOF
    for kib in "${sizes[@]}"; do
        printf '[%s-write]\nrw=write\nbs=%sk\nend_fsync=1\n' "$kib" "$kib"
        printf '[%s-read]\nrw=read\nbs=%sk\nunlink=1\n' "$kib" "$kib"
    done
}

run_fio() {
    rm -f "$fio_file"
    fio_jobs >"$work/passes.fio"
    fio --output-format=json "$work/passes.fio" >"$work/fio.json"
    python3 - "$work/fio.json" >>"$work/fio" <<'EOF'
import json, sys
for job in json.load(open(sys.argv[1]))["jobs"]:
    kib, direction = job["jobname"].split("-")
    stats = job[direction]
    # io_bytes over runtime (whole milliseconds, the end_fsync included).
    print(kib, direction, "%.2f" % (stats["io_bytes"] / 1048576 / (stats["runtime"] / 1000)))
EOF
    rm -f "$fio_file"
}

# The 1 MiB write with dd; dd reports the seconds it took, the flush included.
run_dd() {
    rm -f "$dd_file"
    local seconds
    seconds=$(LC_ALL=C dd if=/dev/zero of="$dd_file" oflag=direct bs=1M count=512 \
        conv=fdatasync 2>&1 | awk '/copied/ { for (i = 1; i <= NF; i++) if ($(i+1) ~ /^s,?$/) print $i }')
    rm -f "$dd_file"
    awk -v s="$seconds" 'BEGIN { printf "1024 write %.2f\n", 512 / s }' >>"$work/dd"
}

: >"$work/ours"
: >"$work/fio"
: >"$work/dd"
for ((i = 1; i <= reps; i++)); do
    echo "repetition $i of $reps" >&2
    if ((i % 2)); then
        run_ours; run_fio; run_dd
    else
        run_dd; run_fio; run_ours
    fi
done

median() { # file kib direction
    awk -v k="$2" -v d="$3" '$1 == k && $2 == d { print $3 }' "$1" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
              else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

spread() { # file kib direction: "min-max" of the samples
    awk -v k="$2" -v d="$3" '$1 == k && $2 == d { print $3 }' "$1" | sort -g |
        awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.0f-%.0f\n", lo, hi }'
}

fs_line=$(df -PT "$dir" | awk 'NR == 2 { print $1 " (" $2 ")" }')
echo "Filesystem: $fs_line on $dir; medians of $reps repetitions"
printf '%-8s %-6s %12s %12s %7s   %s\n' "block" "dir" "ours MiB/s" "fio MiB/s" "ratio" \
    "range ours / fio"
for kib in "${sizes[@]}"; do
    for direction in "${directions[@]}"; do
        ours=$(median "$work/ours" "$kib" "$direction")
        theirs=$(median "$work/fio" "$kib" "$direction")
        range="$(spread "$work/ours" "$kib" "$direction") / $(spread "$work/fio" "$kib" "$direction")"
        awk -v k="$kib" -v d="$direction" -v o="$ours" -v t="$theirs" -v r="$range" \
            'BEGIN { printf "%-8s %-6s %12.2f %12.2f %7.3f   %s\n", k " KiB", d, o, t, o / t, r }'
    done
done
ours=$(median "$work/ours" 1024 write)
theirs=$(median "$work/dd" 1024 write)
range="$(spread "$work/ours" 1024 write) / $(spread "$work/dd" 1024 write)"
awk -v o="$ours" -v t="$theirs" -v r="$range" \
    'BEGIN { printf "%-8s %-6s %12.2f %12.2f %7.3f   %s (dd oflag=direct conv=fdatasync)\n", "1024 KiB", "write", o, t, o / t, r }'
