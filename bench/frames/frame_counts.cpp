// One size's whole animation cycle, rendered and presented into a scanout
// buffer of plain memory as the interactive run does it, for counting rather
// than timing. Built twice: against this tree, and (CORVALITH_FRAME_COUNTS_
// BEFORE) against the renderer and presentation loop of the commit that drew
// every frame into a full-screen scene buffer, kept for comparison.
//
// Usage: frame_counts WIDTH HEIGHT bytes|present [FRAMES [THREADS]]
//   bytes    prints, per frame, "frame N restored R filled F scanout S lines
//            L": the bytes the renderer restored from the background and
//            filled, the bytes written to the scanout buffer and the 64-byte
//            lines of it those writes touched.
//   present  presents the frames and nothing else; under callgrind it dumps
//            the counters after the set-up and after every frame, so that
//            each dump holds exactly one frame. It also calls
//            frame_counts_mark() there, which an emulator's instruction
//            counter (insn_count_plugin.c) takes as the same boundaries. The
//            scanout buffer is one row that every screen row is copied onto
//            (stride 0): on a board it is write-combined memory that never
//            enters the cache, and here it barely does.
// FRAMES (default, or 0: the whole cycle) stops after the first FRAMES
// frames; THREADS (1 or 2, default 1) render threads draw the bands.
#include "present.h"
#ifdef CORVALITH_FRAME_COUNTS_BEFORE
#include "render.h"
#else
#include "render_internal.h"
#endif

#include <valgrind/callgrind.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace cube;

// Called after the set-up and after every frame of "present": does nothing,
// is never inlined, and its entry marks the frame boundaries for an emulator.
extern "C" __attribute__((noinline)) void frame_counts_mark() {
    asm volatile("" ::: "memory");
}

namespace {

// 48 / 2.2 s at 60 frames per second: twelve phase units, forwards and back.
const int cycle_frames = static_cast<int>(std::ceil(48.0 / 2.2 * 60.0));

double frame_time(int i) {
    return i / 60.0;
}

// The scanout buffer: the whole screen (bytes), or one row that every row is
// copied onto (present).
std::vector<uint32_t> scanout_memory(uint32_t w, uint32_t h, bool whole) {
    return std::vector<uint32_t>(whole ? size_t{w} * h : w);
}

#ifdef CORVALITH_FRAME_COUNTS_BEFORE
struct Screen {
    uint32_t width;
    uint32_t height;
    SceneBuffers buffers; // the program's background, scene, DirtyRect and row table
    std::vector<uint32_t> scanout;
    KmsDisplay display; // no device, so the DIRTYFB request is not made

    Screen(uint32_t w, uint32_t h, bool whole, unsigned)
        : width(w), height(h), scanout(scanout_memory(w, h, whole)) {
        display.scanout = Canvas{scanout.data(), w, h, whole ? w : 0};
        if (allocate_scene_buffers(buffers, display.scanout) != 0) {
            std::perror("allocate scene buffers");
            std::exit(1);
        }
    }
    const uint32_t* background_pixels() const { return buffers.background.get(); }
};
#else
struct Screen {
    uint32_t width;
    uint32_t height;
    SceneBuffers buffers; // the program's background, band buffers, DirtyRect and row table
    std::vector<uint32_t> scanout;
    KmsDisplay display; // no device, so the DIRTYFB request is not made

    Screen(uint32_t w, uint32_t h, bool whole, unsigned threads)
        : width(w), height(h), scanout(scanout_memory(w, h, whole)) {
        display.scanout = Canvas{scanout.data(), w, h, whole ? w : 0};
        if (threads > 1 && buffers.crew.start() != threads) {
            std::fprintf(stderr, "frame_counts: no second render thread\n");
            std::exit(1);
        }
        if (allocate_scene_buffers(buffers, display.scanout, threads) != 0) {
            std::perror("allocate scene buffers");
            std::exit(1);
        }
    }
    const uint32_t* background_pixels() const { return buffers.background.get(); }
};
#endif

// Bytes and 64-byte lines of the scanout buffer written by one frame.
struct Copied {
    uint64_t bytes = 0;
    uint64_t lines = 0;
    void add(const Screen& s, size_t y, int32_t begin, int32_t end) {
        if (begin >= end)
            return;
        const uintptr_t from = reinterpret_cast<uintptr_t>(&s.scanout[y * s.width + size_t(begin)]);
        const uintptr_t to = from + size_t(end - begin) * 4;
        bytes += to - from;
        lines += (to - 1) / 64 - from / 64 + 1;
    }
};

void prime(Screen& s) {
    prime_scanout(s.display, s.buffers);
}
void present(Screen& s, double t, Copied* copied) {
    if (!copied) {
        present_frame(s.display, s.buffers, t);
        return;
    }
    // The lines from the extents before and after, by the loop's rule (one
    // copy of both, or two when they lie apart); its own byte count must
    // agree.
    const RowExtent* rows = s.buffers.rows.get();
    const std::vector<RowExtent> before(rows, rows + s.height);
    const DirtyRect old = s.buffers.dirty;
    uint64_t bytes = 0;
    present_frame(s.display, s.buffers, t, &bytes);
    const DirtyRect now = s.buffers.dirty;
    for (size_t y = 0; y < s.height; ++y) {
        const bool had = old.x0 < old.x1 && int64_t(y) >= old.y0 && int64_t(y) < old.y1;
        const bool has = now.x0 < now.x1 && int64_t(y) >= now.y0 && int64_t(y) < now.y1;
        RowExtent a = had ? before[y] : RowExtent{0, 0};
        RowExtent b = has ? rows[y] : RowExtent{0, 0};
        if (a.begin >= a.end)
            a = b;
        else if (b.begin >= b.end)
            b = a;
        if (a.end < b.begin || b.end < a.begin) {
            copied->add(s, y, a.begin, a.end);
            copied->add(s, y, b.begin, b.end);
        } else {
            copied->add(s, y, std::min(a.begin, b.begin), std::max(a.end, b.end));
        }
    }
    if (bytes != copied->bytes) {
        std::fprintf(stderr, "frame_counts: the loop copied %llu bytes, the extents say %llu\n",
                     static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(copied->bytes));
        std::exit(1);
    }
}
struct Writes {
    std::vector<uint32_t> scene;
    std::vector<RowExtent> rows;
    DirtyRect dirty{0, 0, 0, 0};
    void start(const Screen& s) {
        scene.assign(s.background_pixels(), s.background_pixels() + size_t{s.width} * s.height);
        rows.assign(s.height, RowExtent{0, 0});
    }
    // The frame at t drawn whole on the canvas by the counting render of the
    // tree the driver is built from.
    FrameWrites frame(const Screen& s, double t) {
        FrameWrites w;
        const Canvas canvas{scene.data(), s.width, s.height, s.width};
#ifdef CORVALITH_FRAME_COUNTS_BEFORE
        FrameRows frame_rows{rows.data(), nullptr, nullptr};
        render_frame_rows_counting(canvas, s.background_pixels(), dirty, t, frame_rows, &w);
#else
        // In bands of the program's height, with its row table.
        static FramePlan plan;
        plan_frame(plan, s.background_pixels(), s.width, s.height, t, dirty, rows.data(),
                   band_rows_for(s.width));
        BandRows drawn;
        for (size_t b = 0; b < plan.band_count; ++b) {
            const size_t first = size_t(band_first_row(plan, b));
            draw_band_counting(plan, b, canvas.pixels + first * canvas.stride, canvas.stride, drawn,
                               &w);
            std::copy(drawn.drawn, drawn.drawn + drawn.rows, rows.begin() + long(first));
        }
#endif
        return w;
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6 ||
        (std::strcmp(argv[3], "bytes") != 0 && std::strcmp(argv[3], "present") != 0)) {
        std::fprintf(stderr, "Usage: %s WIDTH HEIGHT bytes|present [FRAMES [THREADS]]\n", argv[0]);
        return 2;
    }
    const uint32_t w = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const uint32_t h = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    if (w < 16 || h < 16 || w > 8192 || h > 8192) {
        std::fprintf(stderr, "%s: size out of range\n", argv[0]);
        return 2;
    }
    int frames = argc >= 5 ? static_cast<int>(std::strtol(argv[4], nullptr, 10)) : 0;
    if (frames <= 0)
        frames = cycle_frames;
    const unsigned threads =
        argc == 6 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)) : 1;
    if (threads < 1 || threads > 2) {
        std::fprintf(stderr, "%s: 1 or 2 threads\n", argv[0]);
        return 2;
    }
    const bool counting_bytes = std::strcmp(argv[3], "bytes") == 0;
    Screen screen(w, h, counting_bytes, threads);
    prime(screen);

    if (!counting_bytes) {
        CALLGRIND_DUMP_STATS_AT("set-up");
        frame_counts_mark();
        for (int i = 1; i <= frames; ++i) {
            present(screen, frame_time(i), nullptr);
            CALLGRIND_DUMP_STATS_AT("frame");
            frame_counts_mark();
        }
        return 0;
    }

    Writes writes;
    writes.start(screen);
    writes.frame(screen, 0.0);
    for (int i = 1; i <= frames; ++i) {
        Copied copied;
        present(screen, frame_time(i), &copied);
        const FrameWrites fw = writes.frame(screen, frame_time(i));
        if (!std::equal(writes.scene.begin(), writes.scene.end(), screen.scanout.begin())) {
            std::fprintf(stderr, "%s: frame %d: the screen and the whole frame differ\n", argv[0],
                         i);
            return 1;
        }
        std::printf("frame %d restored %llu filled %llu scanout %llu lines %llu\n", i,
                    static_cast<unsigned long long>(fw.restored * 4),
                    static_cast<unsigned long long>(fw.filled * 4),
                    static_cast<unsigned long long>(copied.bytes),
                    static_cast<unsigned long long>(copied.lines));
    }
    return 0;
}
