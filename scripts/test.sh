#!/usr/bin/env bash
# Sets everything up, builds and runs every test: the host build, the
# sanitizer builds, the aarch64 board build under qemu-user (whose frames
# and audio are compared byte for byte with the host build's), the static
# aarch64 build (the same comparison, and its tarball), and then the
# device lab, where the aarch64 programs meet a real arm64 kernel.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)
status=0

run() {
    local preset=$1 started=$SECONDS
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j"$jobs"
    local built=$SECONDS
    echo "=== $preset: test"
    ctest --preset "$preset" -j"$jobs" || status=1
    echo "=== $preset: build $((built - started)) s, tests $((SECONDS - built)) s"
}

run default
run debug
run tsan
run aarch64
run aarch64-static

# The device lab: the aarch64 programs on a real arm64 kernel under
# qemu-system-aarch64 (lab/), tests of the aarch64 build under the label
# "lab", two at a time; ctest's closing lines count its checks.
echo "=== lab: the programs on a real arm64 Linux kernel"
ctest --preset lab || status=1

exit $status
