#!/usr/bin/env bash
# Sets everything up, builds, and renders the cube without a board: three
# frames into ./out/ as PPM files (and PNG copies when pnmtopng is present).
set -euo pipefail
cd "$(dirname "$0")/.."

CORVALITH_CROSS=0 bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target corvalith-cube -j"$(nproc)"

mkdir -p out
build/default/cube/corvalith-cube --headless --snapshots out
if command -v pnmtopng >/dev/null; then
    for f in out/cube-?.ppm; do
        pnmtopng "$f" > "${f%.ppm}.png"
        echo "PNG copy ${f%.ppm}.png"
    done
fi
