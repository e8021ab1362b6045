#!/usr/bin/env python3
"""Counts per frame of the cube's render and presentation, this tree's loop
against the loop it replaced, and a modelled frame time on boards with
Cortex-A53-class cores.

For each size, both programs (bench_frame_counts: this tree, which draws each
band of rows in a small buffer of its own on two render threads;
bench_frame_counts_before: the renderer and loop of the commit that drew
every frame into a full-screen scene buffer) render and present the whole
animation cycle at 60 frames per second:
  - natively, for the bytes restored, filled and written to the scanout
    buffer, checking every frame on the screen against the whole-frame
    renderer (this tree with its two render threads);
  - under callgrind with an A53-like cache (L1D 32 KiB 4-way, L1I 32 KiB
    2-way, L2 512 KiB 16-way, 64-byte lines, no L3; the simulation cachegrind
    makes), dumping its counters after every frame, for the instructions and
    the DRAM line transfers: the L2 misses, of reads (a line read from DRAM)
    and of writes (a line written to DRAM: the A53 streams full-line writes
    out without first reading the line). The scanout buffer is one row that
    every screen row is copied onto: on a board it is write-combined memory
    that bypasses the cache, and so it barely enters the simulated one (this
    tree runs its two render threads, which valgrind runs one at a time on
    the one simulated cache);
  - cross-built for aarch64 (the aarch64 preset, in build/aarch64-frames)
    under qemu-aarch64 with an instruction-counting plugin
    (insn_count_plugin.c, built against the plugin API header of the
    installed qemu's Debian source package, fetched once with apt-get
    source), for the instructions the board executes per frame: this tree
    on one render thread, with the count at the start of every band, so
    that each frame splits into its set-up, its bands and its end.

The model (see README.md beside this script for the assumptions):
  memory = L2 read misses x 64 / DRAM read bandwidth
         + L2 write misses x 64 / DRAM write bandwidth
         + scanout bytes / write-combined bandwidth
  one thread:  instructions x CPI / clock + memory
  two threads: set-up + the bands on two cores + end + memory / gain,
where the bands go, in order, to whichever core is free first (the helper
free only a wake-up after the set-up), band n starts only once every band
before n - 1 is done, and the loop's thread pays a join when the helper ends
last. The memory is the two cores' shared bandwidth: gain 1 (no gain from a
second core; the pessimistic figures) or the published gain of a second
core's copies on an A53 SoC. No overlap of computing and memory traffic is
assumed.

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

# Two render threads. The helper starts drawing this long after the set-up
# (waking a thread that sleeps on a condition variable, its core perhaps in an
# idle state); the loop's thread, when the helper ends last, is woken this
# long after it. Assumed, not measured.
WAKE_S = 100e-6
JOIN_S = 30e-6
# What a second core adds to the memory bandwidth of the first: lmbench's
# bw_mem cp on a Cortex-A53 SoC (TI AM62P, SPRADG0A: 1012 MB/s on one core,
# 1569 MB/s on two). The pessimistic figures take 1.
PUBLISHED_GAIN = 1569.0 / 1012.0

# The function each band of this tree runs on a render thread (a substring of
# its symbol): the plugin notes the count at its entry.
BAND_SYMBOL = "present_band"

# (name, program, render threads natively and under callgrind)
PROGRAMS = [("before", "bench_frame_counts_before", 1), ("new", "bench_frame_counts", 2)]


def byte_counts(program, w, h, frames, threads):
    args = [program, str(w), str(h), "bytes", str(frames), str(threads)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        f = line.split()
        rows.append(dict(restored=int(f[3]), filled=int(f[5]), scanout=int(f[7]),
                         lines=int(f[9])))
    return rows


def cache_counts(program, w, h, frames, threads, workdir):
    out = os.path.join(workdir, "%s-%dx%d.callgrind" % (os.path.basename(program), w, h))
    args = (["valgrind", "--tool=callgrind", "--cache-sim=yes"] + CACHE +
            ["--combine-dumps=yes", "--dump-line=no", "--callgrind-out-file=" + out,
             program, str(w), str(h), "present", str(frames), str(threads)])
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
                rows.append(dict(x86_instructions=c.get("Ir", 0),
                                 read_misses=sum(c.get(k, 0) for k in READ_MISSES),
                                 write_misses=sum(c.get(k, 0) for k in WRITE_MISSES)))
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
                   [program for _, program, _ in PROGRAMS], check=True, stdout=subprocess.DEVNULL)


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
    """The aarch64 instructions of each frame under qemu-aarch64, on one render
    thread; for a program with bands, also the frame's set-up (up to its first
    band), each band's and the end's (after the last band)."""
    out = os.path.join(workdir, "%s-%dx%d.insns" % (os.path.basename(program), w, h))
    args = (["qemu-aarch64", "-plugin", "%s,mark=%s,band=%s,out=%s" %
             (plugin, MARK, BAND_SYMBOL, out), program, str(w), str(h), "present", str(frames),
             "1"])
    subprocess.run(args, check=True, capture_output=True)
    marks = []  # per mark: its count and the band counts after it
    with open(out) as f:
        for line in f:
            if line.startswith("b "):
                if marks:
                    marks[-1][1].append(int(line[2:]))
            else:
                marks.append((int(line), []))
    os.unlink(out)
    # The first mark ends the set-up of the run; each further one, a frame.
    rows = []
    for (start, bands), (end, _) in zip(marks, marks[1:]):
        row = dict(instructions=end - start)
        if bands:
            row["setup"] = bands[0] - start
            row["bands"] = [b - a for a, b in zip(bands, bands[1:])]
            # The last band runs to the frame's end: what the loop's thread
            # does after it (the driver's request, a few hundred
            # instructions) is counted in it.
            row["bands"].append(end - bands[-1])
            row["end"] = 0
        rows.append(row)
    return rows


def seconds(instructions, b):
    return instructions * b["cpi"] / (b["ghz"] * 1e9)


def memory_s(frame, b):
    reads = frame["read_misses"] * 64 / (b["read"] * 1e9)
    writes = frame["write_misses"] * 64 / (b["write"] * 1e9)
    wc = frame["scanout"] / (b["wc"] * 1e9)
    return reads + writes + wc


def two_cores(frame, b):
    """The set-up, bands and end of one frame on two cores; returns the
    seconds of computing and each thread's instructions."""
    free = [seconds(frame["setup"], b), seconds(frame["setup"], b) + WAKE_S]
    done = []
    insns = [frame["setup"] + frame["end"], 0]
    latest_before = 0.0  # when every band before n - 1 is done
    for n, count in enumerate(frame["bands"]):
        core = 0 if free[0] <= free[1] else 1
        if n >= 2:
            latest_before = max(latest_before, done[n - 2])
        start = max(free[core], latest_before)
        done.append(start + seconds(count, b))
        free[core] = done[-1]
        insns[core] += count
    end = free[0]
    if insns[1] and free[1] > free[0]:
        end = free[1] + JOIN_S
    return end + seconds(frame["end"], b), insns


def frame_ms(frame, board, threads=1, gain=1.0):
    b = BOARDS[board]
    if threads == 1 or "bands" not in frame:
        return (seconds(frame["instructions"], b) + memory_s(frame, b)) * 1e3
    cpu, _ = two_cores(frame, b)
    return (cpu + memory_s(frame, b) / gain) * 1e3


def summarise(frames):
    keys = ["x86_instructions", "instructions", "dram", "scanout", "restored", "filled", "fast",
            "slow"]
    two = "bands" in frames[0]
    if two:
        keys += ["fast2", "slow2", "fast2g", "slow2g", "busier", "helper", "share"]
    for f in frames:
        f["dram"] = f["read_misses"] + f["write_misses"]
        f["fast"] = frame_ms(f, "fast")
        f["slow"] = frame_ms(f, "slow")
        if two:
            f["fast2"] = frame_ms(f, "fast", 2)
            f["slow2"] = frame_ms(f, "slow", 2)
            f["fast2g"] = frame_ms(f, "fast", 2, PUBLISHED_GAIN)
            f["slow2g"] = frame_ms(f, "slow", 2, PUBLISHED_GAIN)
            _, insns = two_cores(f, BOARDS["slow"])
            f["busier"] = max(insns)
            f["helper"] = insns[1]
            f["share"] = max(insns) / sum(insns)
    n = len(frames)
    return {k: (sum(f[k] for f in frames) / n, max(f[k] for f in frames)) for k in keys}


def before_value(before, key):
    """The loop before, in a row of the new one: one thread does it all."""
    if key in before:
        return before[key]
    if key.startswith(("fast", "slow")):
        return before[key[:4]]
    if key == "busier":
        return before["instructions"]
    if key == "share":
        return (1.0, 1.0)
    return (0, 0)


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
    for _, program, _ in PROGRAMS:
        if not os.access(os.path.join(bindir, program), os.X_OK):
            fail("%s not built (build the default preset first)" % os.path.join(bindir, program))
    build_aarch64(args.aarch64_build)
    plugin = build_plugin(os.path.join(args.aarch64_build, "qemu-plugin"), qemu_version)
    armdir = os.path.join(args.aarch64_build, "bench", "frames")

    with tempfile.TemporaryDirectory() as workdir, ThreadPoolExecutor(args.jobs) as pool:
        jobs = {}
        for w, h in sizes:
            for name, program, threads in PROGRAMS:
                path = os.path.join(bindir, program)
                jobs[(w, h, name, "cache")] = pool.submit(cache_counts, path, w, h, args.frames,
                                                          threads, workdir)
                jobs[(w, h, name, "bytes")] = pool.submit(byte_counts, path, w, h, args.frames,
                                                          threads)
                jobs[(w, h, name, "arm")] = pool.submit(aarch64_counts,
                                                        os.path.join(armdir, program), plugin, w,
                                                        h, args.frames, workdir)
        results = {}
        for w, h in sizes:
            for name, _, _ in PROGRAMS:
                cache = jobs[(w, h, name, "cache")].result()
                counts = jobs[(w, h, name, "bytes")].result()
                arm = jobs[(w, h, name, "arm")].result()
                if not len(cache) == len(counts) == len(arm):
                    fail("%d frames simulated, %d counted, %d emulated" %
                         (len(cache), len(counts), len(arm)))
                results[(w, h, name)] = summarise(
                    [dict(a, **b, **c) for a, b, c in zip(cache, counts, arm)])

    labels = [("x86_instructions", "x86-64 instructions"),
              ("instructions", "aarch64 instructions"), ("dram", "DRAM line transfers"),
              ("scanout", "scanout bytes"), ("restored", "restored bytes"),
              ("filled", "filled bytes"), ("fast", "fast board ms, 1 thread"),
              ("slow", "slow board ms, 1 thread")]
    two = [("busier", "busier thread's insns"), ("helper", "helper's instructions"),
           ("share", "busier thread's share"), ("fast2g", "fast ms, 2 thr, gain"),
           ("slow2g", "slow ms, 2 thr, gain"), ("fast2", "fast ms, 2 thr, no gain"),
           ("slow2", "slow ms, 2 thr, no gain")]
    for w, h in sizes:
        before = results[(w, h, "before")]
        new = results[(w, h, "new")]
        print("%dx%d, per frame over %s frames" % (w, h, args.frames or "the cycle's"))
        print("  %-26s %14s %14s %7s %14s %14s %7s" %
              ("", "before mean", "new mean", "ratio", "before worst", "new worst", "ratio"))
        for key, label in labels + two:
            n_mean, n_worst = new[key]
            b_mean, b_worst = before_value(before, key)
            small = key in ("share",) or key.startswith(("fast", "slow"))
            fmt = "%14.3f" if key == "share" else "%14.2f" if small else "%14.0f"
            print(("  %-26s " + fmt + " " + fmt + " %7.3f " + fmt + " " + fmt + " %7.3f") %
                  (label, b_mean, n_mean, n_mean / b_mean if b_mean else 0, b_worst, n_worst,
                   n_worst / b_worst if b_worst else 0))
        for name, r, fast, slow in (("before", before, "fast", "slow"),
                                    ("new, 1 thread", new, "fast", "slow"),
                                    ("new, published gain", new, "fast2g", "slow2g"),
                                    ("new", new, "fast2", "slow2")):
            print("  modelled A53 frame (%s): mean %.1f-%.1f ms (%.0f-%.0f %% of 16.7 ms), "
                  "worst %.1f-%.1f ms (%.0f-%.0f %%)" %
                  (name, r[fast][0], r[slow][0], 100 * r[fast][0] / BUDGET_MS,
                   100 * r[slow][0] / BUDGET_MS, r[fast][1], r[slow][1],
                   100 * r[fast][1] / BUDGET_MS, 100 * r[slow][1] / BUDGET_MS))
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
