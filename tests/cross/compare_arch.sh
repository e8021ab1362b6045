#!/usr/bin/env bash
# Runs the same deterministic jobs with two builds of the programs and checks
# that they give byte-identical output: the headless frames and the
# synthesized audio. Used to show that the board build (under qemu-user)
# computes exactly what the host build computes.
#
# usage: compare_arch.sh HOST_CUBE HOST_SYNTH_DUMP -- EMULATOR... TARGET_CUBE TARGET_SYNTH_DUMP
# Exits 0 when identical, 1 on a difference, 77 (skip) when the host build is missing.
set -u

host_cube=$1 host_synth=$2
shift 2
[ "$1" = "--" ] && shift
args=("$@")
n=${#args[@]}
target_cube=${args[n-2]}
target_synth=${args[n-1]}
emulator=("${args[@]:0:n-2}")

for f in "$host_cube" "$host_synth"; do
    if [ ! -x "$f" ]; then
        echo "SKIP: host build not found ($f); build the default preset first"
        exit 77
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/host" "$work/target"
status=0

"$host_cube" --headless --snapshots "$work/host" >/dev/null || { echo "FAIL: host headless run"; exit 1; }
"${emulator[@]}" "$target_cube" --headless --snapshots "$work/target" >/dev/null ||
    { echo "FAIL: target headless run"; exit 1; }
for letter in a b c; do
    if cmp -s "$work/host/cube-$letter.ppm" "$work/target/cube-$letter.ppm"; then
        echo "ok: cube-$letter.ppm identical ($(stat -c %s "$work/host/cube-$letter.ppm") bytes)"
    else
        echo "FAIL: cube-$letter.ppm differs: $(cmp "$work/host/cube-$letter.ppm" "$work/target/cube-$letter.ppm" | head -1)"
        status=1
    fi
done

# Two whole loops of the song (29.09 s each) and a little more.
frames=2900000
"$host_synth" $frames > "$work/host/song.raw" || { echo "FAIL: host synth_dump"; exit 1; }
"${emulator[@]}" "$target_synth" $frames > "$work/target/song.raw" ||
    { echo "FAIL: target synth_dump"; exit 1; }
expected=$((frames * 4))
size=$(stat -c %s "$work/host/song.raw")
if [ "$size" -ne "$expected" ]; then
    echo "FAIL: host audio is $size bytes, expected $expected"
    status=1
elif cmp -s "$work/host/song.raw" "$work/target/song.raw"; then
    echo "ok: $frames frames of audio identical ($size bytes)"
else
    echo "FAIL: audio differs: $(cmp "$work/host/song.raw" "$work/target/song.raw" | head -1)"
    status=1
fi
exit $status
