#!/bin/bash
# Processor time of the playback thread while it plays into a device that
# takes every frame at once and reports no delay (alsa-lib's null sink, or
# another device named with CORVALITH_CUBE_PCM). Runs the music test driver
# for SECONDS, REPETITIONS times, and prints the thread's processor time as a
# share of one core for each run and their median.
#
# Usage: playback_cpu.sh [SECONDS] [REPETITIONS]
#   MUSIC_DRIVER        the driver (default: build/default/tests/music/music_driver
#                       of this checkout)
#   CORVALITH_CUBE_PCM  the device (default: null)
#
# Needs /proc/self/task (schedstat, else stat) and python3 for the median.

set -euo pipefail

seconds=${1:-10}
reps=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
driver=${MUSIC_DRIVER:-$here/../../build/default/tests/music/music_driver}
device=${CORVALITH_CUBE_PCM:-null}

[ -x "$driver" ] || { echo "no driver at $driver (set MUSIC_DRIVER)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is required" >&2; exit 1; }

shares=()
for ((i = 1; i <= reps; i++)); do
    report=$(CORVALITH_CUBE_PCM=$device CORVALITH_CUBE_MUTE= MUSIC_DRIVER_CPU=1 \
        "$driver" $((seconds * 1000)) 2>/dev/null)
    cpu=$(sed -n 's/^thread_cpu_seconds=//p' <<<"$report")
    wall=$(sed -n 's/^play_seconds=//p' <<<"$report")
    start=$(sed -n 's/^start=//p' <<<"$report")
    if [ "$start" != 0 ] || [ -z "$cpu" ] || [ "$cpu" = -1.000 ]; then
        echo "run $i: the music did not play on $device or no processor time was read" >&2
        exit 1
    fi
    share=$(python3 -c "print(f'{100 * $cpu / $wall:.2f}')")
    echo "run $i: ${cpu} s of processor time in ${wall} s = ${share} % of one core"
    shares+=("$share")
done
python3 -c "import statistics, sys; print(f'median: {statistics.median(map(float, sys.argv[1:])):.2f} % of one core ($device, $seconds s per run)')" "${shares[@]}"
