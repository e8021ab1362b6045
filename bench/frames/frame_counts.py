#!/usr/bin/env python3
"""Counts per frame of the cube's render and presentation, today's loop
against the rectangle loop it replaced, and a modelled frame time on boards
with Cortex-A53-class cores.

For each size, both programs (bench_frame_counts: this tree;
bench_frame_counts_rectangles: the renderer and loop of the commit that
restored and copied whole rectangles) render and present the whole animation
cycle at 60 frames per second into a scanout buffer of plain memory:
  - natively, for the bytes restored, filled and written to the scanout
    buffer (and the 64-byte lines those writes touch);
  - under callgrind with an A53-like cache (L1D 32 KiB 4-way, L1I 32 KiB
    2-way, L2 512 KiB 16-way, 64-byte lines, no L3; the simulation cachegrind
    makes), dumping its counters after every frame, for the instructions and
    the DRAM line transfers: the L2 misses, of reads (a line read from DRAM)
    and of writes (a line written to DRAM: the A53 streams full-line writes
    out without first reading the line).

The model (see the README's performance section for the assumptions):
  time = instructions x CPI / clock
       + L2 read misses x 64 / DRAM read bandwidth
       + (L2 write misses - scanout lines) x 64 / DRAM write bandwidth
       + scanout bytes / write-combined bandwidth
On a board the scanout buffer is write-combined memory that never passes
through the cache; in the simulation it is ordinary memory, where each line
of it written is one L2 write miss, which the model takes out again. The
parts are added: no overlap of computing and memory traffic is assumed.

Usage: frame_counts.py [--build DIR] [--sizes 1920x1080,3840x2160] [--jobs N]
                       [--frames N]
"""

import argparse
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = ["--I1=32768,2,64", "--D1=32768,4,64", "--LL=524288,16,64"]
READ_MISSES = ["ILmr", "DLmr"]
WRITE_MISSES = ["DLmw"]
BUDGET_MS = 1000.0 / 60.0

# Fast board, slow board.
BOARDS = {
    "fast": dict(ghz=1.5, cpi=1.4, read=2.6, write=5.7, wc=5.7),
    "slow": dict(ghz=1.2, cpi=2.5, read=1.8, write=2.7, wc=1.35),
}

PROGRAMS = [("today", "bench_frame_counts_rectangles"), ("new", "bench_frame_counts")]


def byte_counts(program, w, h, frames):
    args = [program, str(w), str(h), "bytes"] + ([str(frames)] if frames else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        f = line.split()
        rows.append(dict(restored=int(f[3]), filled=int(f[5]), scanout=int(f[7]),
                         lines=int(f[9])))
    return rows


def cache_counts(program, w, h, frames, workdir):
    out = os.path.join(workdir, "%s-%dx%d.callgrind" % (os.path.basename(program), w, h))
    args = (["valgrind", "--tool=callgrind", "--cache-sim=yes"] + CACHE +
            ["--combine-dumps=yes", "--dump-line=no", "--callgrind-out-file=" + out,
             program, str(w), str(h), "present"] + ([str(frames)] if frames else []))
    subprocess.run(args, check=True, capture_output=True)
    rows = []
    events = None
    frame_part = False
    with open(out) as f:
        for line in f:
            if line.startswith("desc: Trigger:"):
                frame_part = line.strip().endswith("Client Request: frame")
            elif line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:") and frame_part:
                c = dict(zip(events, map(int, line.split()[1:])))
                rows.append(dict(instructions=c["Ir"],
                                 read_misses=sum(c[k] for k in READ_MISSES),
                                 write_misses=sum(c[k] for k in WRITE_MISSES)))
    os.unlink(out)
    return rows


def frame_ms(frame, board):
    b = BOARDS[board]
    cpu = frame["instructions"] * b["cpi"] / (b["ghz"] * 1e9)
    reads = frame["read_misses"] * 64 / (b["read"] * 1e9)
    writes = max(0, frame["write_misses"] - frame["lines"]) * 64 / (b["write"] * 1e9)
    wc = frame["scanout"] / (b["wc"] * 1e9)
    return (cpu + reads + writes + wc) * 1e3


def summarise(frames):
    keys = ["instructions", "dram", "scanout", "restored", "filled", "fast", "slow"]
    for f in frames:
        f["dram"] = f["read_misses"] + f["write_misses"]
        f["fast"] = frame_ms(f, "fast")
        f["slow"] = frame_ms(f, "slow")
    n = len(frames)
    return {k: (sum(f[k] for f in frames) / n, max(f[k] for f in frames)) for k in keys}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build", "default"))
    parser.add_argument("--sizes", default="1920x1080,3840x2160")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--frames", type=int, default=0, help="0: the whole cycle")
    args = parser.parse_args()
    bindir = os.path.join(args.build, "bench", "frames")
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]

    with tempfile.TemporaryDirectory() as workdir, ThreadPoolExecutor(args.jobs) as pool:
        jobs = {}
        for w, h in sizes:
            for name, program in PROGRAMS:
                path = os.path.join(bindir, program)
                if not os.access(path, os.X_OK):
                    sys.exit("frame_counts.py: %s not built" % path)
                jobs[(w, h, name, "cache")] = pool.submit(cache_counts, path, w, h, args.frames,
                                                          workdir)
                jobs[(w, h, name, "bytes")] = pool.submit(byte_counts, path, w, h, args.frames)
        results = {}
        for w, h in sizes:
            for name, _ in PROGRAMS:
                cache = jobs[(w, h, name, "cache")].result()
                counts = jobs[(w, h, name, "bytes")].result()
                if len(cache) != len(counts):
                    sys.exit("frame_counts.py: %d frames simulated, %d counted" %
                             (len(cache), len(counts)))
                results[(w, h, name)] = summarise([dict(a, **b) for a, b in zip(cache, counts)])

    labels = [("instructions", "instructions", 1), ("dram", "DRAM line transfers", 1),
              ("scanout", "scanout bytes", 1), ("restored", "restored bytes", 1),
              ("filled", "filled bytes", 1), ("fast", "fast board ms", 1),
              ("slow", "slow board ms", 1)]
    for w, h in sizes:
        today = results[(w, h, "today")]
        new = results[(w, h, "new")]
        print("%dx%d, per frame over %s frames" % (w, h, args.frames or "the cycle's"))
        print("  %-20s %14s %14s %7s %14s %14s %7s" %
              ("", "today mean", "new mean", "ratio", "today worst", "new worst", "ratio"))
        for key, label, _ in labels:
            t_mean, t_worst = today[key]
            n_mean, n_worst = new[key]
            fmt = "%14.2f" if key in ("fast", "slow") else "%14.0f"
            print(("  %-20s " + fmt + " " + fmt + " %7.3f " + fmt + " " + fmt + " %7.3f") %
                  (label, t_mean, n_mean, n_mean / t_mean if t_mean else 0, t_worst, n_worst,
                   n_worst / t_worst if t_worst else 0))
        for name, r in (("today", today), ("new", new)):
            print("  modelled A53 frame (%s): mean %.1f-%.1f ms (%.0f-%.0f %% of 16.7 ms), "
                  "worst %.1f-%.1f ms (%.0f-%.0f %%)" %
                  (name, r["fast"][0], r["slow"][0], 100 * r["fast"][0] / BUDGET_MS,
                   100 * r["slow"][0] / BUDGET_MS, r["fast"][1], r["slow"][1],
                   100 * r["fast"][1] / BUDGET_MS, 100 * r["slow"][1] / BUDGET_MS))
        print()


if __name__ == "__main__":
    main()
