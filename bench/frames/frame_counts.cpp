// One size's whole animation cycle, rendered and presented into a scanout
// buffer of plain memory as the interactive run does it, for counting rather
// than timing. Built twice: against this tree, and (CORVALITH_FRAME_COUNTS_
// RECTANGLES) against the renderer and presentation loop of the commit that
// copied whole rectangles, kept for comparison.
//
// Usage: frame_counts WIDTH HEIGHT bytes|present [FRAMES]
//   bytes    prints, per frame, "frame N restored R filled F scanout S lines
//            L": the bytes the renderer restored from the background and
//            filled, the bytes written to the scanout buffer and the 64-byte
//            lines of it those writes touched.
//   present  presents the frames and nothing else; under callgrind it dumps
//            the counters after the set-up and after every frame, so that
//            each dump holds exactly one frame. It also calls
//            frame_counts_mark() there, which an emulator's instruction
//            counter (insn_count_plugin.c) takes as the same boundaries.
// FRAMES (default: the whole cycle) stops after the first FRAMES frames.
#include "present.h"
#include "render_internal.h"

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

#ifdef CORVALITH_FRAME_COUNTS_RECTANGLES
struct Screen {
    uint32_t width;
    uint32_t height;
    std::vector<uint32_t> background;
    std::vector<uint32_t> scene;
    std::vector<uint32_t> scanout;
    KmsDisplay display; // no device: fd -1, so the DIRTYFB request is not made
    DirtyRect dirty{0, 0, 0, 0};

    Screen(uint32_t w, uint32_t h)
        : width(w), height(h), background(size_t{w} * h), scene(size_t{w} * h),
          scanout(size_t{w} * h) {
        display.scanout = Canvas{scanout.data(), w, h, w};
    }
    const uint32_t* background_pixels() const { return background.data(); }
    const uint32_t* scene_pixels() const { return scene.data(); }
};
#else
struct Screen {
    uint32_t width;
    uint32_t height;
    SceneBuffers buffers; // the program's background, scene, DirtyRect and row table
    std::vector<uint32_t> scanout;
    KmsDisplay display; // no device, so the DIRTYFB request is not made

    Screen(uint32_t w, uint32_t h) : width(w), height(h), scanout(size_t{w} * h) {
        display.scanout = Canvas{scanout.data(), w, h, w};
        if (allocate_scene_buffers(buffers, display.scanout) != 0) {
            std::perror("allocate scene buffers");
            std::exit(1);
        }
    }
    const uint32_t* background_pixels() const { return buffers.background.get(); }
    const uint32_t* scene_pixels() const { return buffers.scene.get(); }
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

#ifdef CORVALITH_FRAME_COUNTS_RECTANGLES
void prime(Screen& s) {
    prime_scanout(s.display, s.background.data(), s.scene.data(), s.dirty);
}
void present(Screen& s, double t, Copied* copied) {
    const DirtyRect r = present_frame(s.display, s.background.data(), s.scene.data(), s.dirty, t);
    if (copied)
        for (int32_t y = r.y0; y < r.y1; ++y)
            copied->add(s, size_t(y), r.x0, r.x1);
}
// The renderer's own counts, on a second scene that sees the same frames.
struct Writes {
    std::vector<uint32_t> scene;
    DirtyRect dirty{0, 0, 0, 0};
    void start(const Screen& s) { scene = s.background; }
    FrameWrites frame(const Screen& s, double t) {
        FrameWrites w;
        render_frame_counting(Canvas{scene.data(), s.width, s.height, s.width}, s.background.data(),
                              dirty, t, &w);
        return w;
    }
};
#else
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
    for (size_t y = 0; y < s.height; ++y) {
        const bool had = old.x0 < old.x1 && int64_t(y) >= old.y0 && int64_t(y) < old.y1;
        RowExtent a = had ? before[y] : RowExtent{0, 0};
        RowExtent b = rows[y];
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
    FrameWrites frame(const Screen& s, double t) {
        FrameWrites w;
        FrameRows frame_rows{rows.data(), nullptr, nullptr};
        render_frame_rows_counting(Canvas{scene.data(), s.width, s.height, s.width},
                                   s.background_pixels(), dirty, t, frame_rows, &w);
        return w;
    }
};
#endif

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5 ||
        (std::strcmp(argv[3], "bytes") != 0 && std::strcmp(argv[3], "present") != 0)) {
        std::fprintf(stderr, "Usage: %s WIDTH HEIGHT bytes|present [FRAMES]\n", argv[0]);
        return 2;
    }
    const uint32_t w = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const uint32_t h = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    if (w < 16 || h < 16 || w > 8192 || h > 8192) {
        std::fprintf(stderr, "%s: size out of range\n", argv[0]);
        return 2;
    }
    const int frames =
        argc == 5 ? static_cast<int>(std::strtol(argv[4], nullptr, 10)) : cycle_frames;
    Screen screen(w, h);
    prime(screen);

    if (std::strcmp(argv[3], "present") == 0) {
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
        const uint32_t* scene = screen.scene_pixels();
        if (!std::equal(writes.scene.begin(), writes.scene.end(), scene) ||
            !std::equal(screen.scanout.begin(), screen.scanout.end(), scene)) {
            std::fprintf(stderr, "%s: frame %d: scene, scanout or counting render differ\n",
                         argv[0], i);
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
