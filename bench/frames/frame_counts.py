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
    out without first reading the line);
  - cross-built for aarch64 (the aarch64 preset, in build/aarch64-frames)
    under qemu-aarch64 with an instruction-counting plugin
    (insn_count_plugin.c, built against the plugin API header of the
    installed qemu's Debian source package, fetched once with apt-get
    source), for the instructions the board executes per frame.

Both instruction counts are printed; the model uses the aarch64 one. The
cache traffic comes from the x86-64 build's simulation: the same pixels are
read and written on either instruction set.

The model (see README.md beside this script for the assumptions):
  time = aarch64 instructions x CPI / clock
       + L2 read misses x 64 / DRAM read bandwidth
       + (L2 write misses - scanout lines) x 64 / DRAM write bandwidth
       + scanout bytes / write-combined bandwidth
On a board the scanout buffer is write-combined memory that never passes
through the cache; in the simulation it is ordinary memory, where each line
of it written is one L2 write miss, which the model takes out again. The
parts are added: no overlap of computing and memory traffic is assumed.

Usage: frame_counts.py [--build DIR] [--aarch64-build DIR] [--sizes 1920x1080,3840x2160]
                       [--jobs N] [--frames N]
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
MARK = "frame_counts_mark"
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
                rows.append(dict(x86_instructions=c["Ir"],
                                 read_misses=sum(c[k] for k in READ_MISSES),
                                 write_misses=sum(c[k] for k in WRITE_MISSES)))
    os.unlink(out)
    return rows


# The tools the counts run, and the Debian package of each.
TOOLS = [("valgrind", "valgrind"), ("qemu-aarch64", "qemu-user"),
         ("aarch64-linux-gnu-g++", "g++-aarch64-linux-gnu"), ("cmake", "cmake"),
         ("cc", "build-essential"), ("dpkg-query", "dpkg"), ("apt-get", "apt")]


def fail(message):
    sys.exit("frame_counts.py: " + message)


def require_tools():
    """Ends with one line naming the first tool that is missing."""
    for tool, package in TOOLS:
        if not shutil.which(tool):
            fail("%s not found: install Debian's %s (bash scripts/deps.sh does, as root)" %
                 (tool, package))
    # The plugin loads only into Debian's dynamic qemu-aarch64, whose source
    # package gives the plugin header; qemu-user-static's cannot load one.
    version = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status} ${source:Version}",
                              "qemu-user"], capture_output=True, text=True).stdout.split()
    if len(version) != 2 or version[0] != "installed":
        fail("Debian's qemu-user is not installed (bash scripts/deps.sh installs it, as root)")
    return version[1]


def build_aarch64(builddir):
    """Cross-builds both counting drivers for aarch64 (configuring builddir
    from the aarch64 preset the first time)."""
    if not os.path.exists(os.path.join(builddir, "CMakeCache.txt")):
        subprocess.run(["cmake", "--preset", "aarch64", "-B", builddir,
                        "-DCORVALITH_BUILD_TESTS=OFF", "-DCORVALITH_BUILD_FRAME_COUNTS=ON"],
                       cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", builddir, "-j2", "--target"] +
                   [program for _, program in PROGRAMS], check=True, stdout=subprocess.DEVNULL)


def build_plugin(plugindir, version):
    """The instruction-counting plugin for the installed qemu-aarch64 (Debian's
    qemu-user of the given source version), built against the plugin API
    header of that qemu's source package."""
    plugin = os.path.join(plugindir, "insn_count_plugin.so")
    source = os.path.join(HERE, "insn_count_plugin.c")
    header = os.path.join(plugindir, "qemu-plugin.h")
    os.makedirs(plugindir, exist_ok=True)
    if not os.path.exists(header):
        with tempfile.TemporaryDirectory(dir=plugindir) as download:
            fetched = subprocess.run(["apt-get", "source", "--download-only", "qemu=" + version],
                                     cwd=download, capture_output=True, text=True)
            if fetched.returncode != 0:
                lines = fetched.stderr.strip().splitlines() or ["no message"]
                fail("apt-get source qemu=%s: %s (it needs dpkg-dev and a deb-src entry; "
                     "bash scripts/deps.sh sets both up)" % (version, lines[-1]))
            upstream = version.split(":", 1)[-1].split("-")[0]
            tarball = glob.glob(os.path.join(download, "qemu_%s.orig.tar.*" % upstream))
            if not tarball:
                fail("no qemu source tarball for %s" % version)
            subprocess.run(["tar", "-xf", tarball[0], "-C", download, "--wildcards",
                            "*/include/qemu/qemu-plugin.h"], check=True)
            found = glob.glob(os.path.join(download, "*", "include", "qemu", "qemu-plugin.h"))
            if len(found) != 1:
                fail("no plugin header in %s" % tarball[0])
            shutil.copy(found[0], header)
    if (not os.path.exists(plugin) or os.path.getmtime(plugin) < os.path.getmtime(source)):
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", "-I", plugindir,
                        source, "-o", plugin], check=True)
    return plugin


def aarch64_counts(program, plugin, w, h, frames, workdir):
    """The aarch64 instructions of each frame, under qemu-aarch64."""
    out = os.path.join(workdir, "%s-%dx%d.insns" % (os.path.basename(program), w, h))
    args = (["qemu-aarch64", "-plugin", "%s,mark=%s,out=%s" % (plugin, MARK, out),
             program, str(w), str(h), "present"] + ([str(frames)] if frames else []))
    subprocess.run(args, check=True, capture_output=True)
    with open(out) as f:
        marks = [int(line) for line in f]
    os.unlink(out)
    # The first mark ends the set-up; each further one, a frame.
    return [dict(instructions=b - a) for a, b in zip(marks, marks[1:])]


def frame_ms(frame, board):
    b = BOARDS[board]
    cpu = frame["instructions"] * b["cpi"] / (b["ghz"] * 1e9)
    reads = frame["read_misses"] * 64 / (b["read"] * 1e9)
    writes = max(0, frame["write_misses"] - frame["lines"]) * 64 / (b["write"] * 1e9)
    wc = frame["scanout"] / (b["wc"] * 1e9)
    return (cpu + reads + writes + wc) * 1e3


def summarise(frames):
    keys = ["x86_instructions", "instructions", "dram", "scanout", "restored", "filled", "fast", "slow"]
    for f in frames:
        f["dram"] = f["read_misses"] + f["write_misses"]
        f["fast"] = frame_ms(f, "fast")
        f["slow"] = frame_ms(f, "slow")
    n = len(frames)
    return {k: (sum(f[k] for f in frames) / n, max(f[k] for f in frames)) for k in keys}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build", "default"))
    parser.add_argument("--aarch64-build",
                        default=os.path.join(SOURCE, "build", "aarch64-frames"))
    parser.add_argument("--sizes", default="1920x1080,3840x2160")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--frames", type=int, default=0, help="0: the whole cycle")
    args = parser.parse_args()
    bindir = os.path.join(args.build, "bench", "frames")
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
    qemu_version = require_tools()
    for _, program in PROGRAMS:
        if not os.access(os.path.join(bindir, program), os.X_OK):
            fail("%s not built (build the default preset first)" % os.path.join(bindir, program))
    build_aarch64(args.aarch64_build)
    plugin = build_plugin(os.path.join(args.aarch64_build, "qemu-plugin"), qemu_version)
    armdir = os.path.join(args.aarch64_build, "bench", "frames")

    with tempfile.TemporaryDirectory() as workdir, ThreadPoolExecutor(args.jobs) as pool:
        jobs = {}
        for w, h in sizes:
            for name, program in PROGRAMS:
                path = os.path.join(bindir, program)
                jobs[(w, h, name, "cache")] = pool.submit(cache_counts, path, w, h, args.frames,
                                                          workdir)
                jobs[(w, h, name, "bytes")] = pool.submit(byte_counts, path, w, h, args.frames)
                jobs[(w, h, name, "arm")] = pool.submit(aarch64_counts,
                                                        os.path.join(armdir, program), plugin, w,
                                                        h, args.frames, workdir)
        results = {}
        for w, h in sizes:
            for name, _ in PROGRAMS:
                cache = jobs[(w, h, name, "cache")].result()
                counts = jobs[(w, h, name, "bytes")].result()
                arm = jobs[(w, h, name, "arm")].result()
                if not len(cache) == len(counts) == len(arm):
                    fail("%d frames simulated, %d counted, %d emulated" %
                         (len(cache), len(counts), len(arm)))
                results[(w, h, name)] = summarise(
                    [dict(a, **b, **c) for a, b, c in zip(cache, counts, arm)])

    labels = [("x86_instructions", "x86-64 instructions", 1),
              ("instructions", "aarch64 instructions", 1), ("dram", "DRAM line transfers", 1),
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
    try:
        main()
    except subprocess.CalledProcessError as e:
        # A build or a counting run that failed: its command and its last word.
        said = (e.stderr or b"")
        said = (said.decode(errors="replace") if isinstance(said, bytes) else said).strip()
        fail("%s ended with status %d%s" % (" ".join(e.cmd), e.returncode,
                                             ": " + said.splitlines()[-1] if said else ""))
