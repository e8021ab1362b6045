#include "present.h"

#include "background.h"
#include "music.h"
#include "snapshot.h"
#include "standard_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>

namespace cube {

std::atomic<int> stop_requested{0};

extern "C" void on_stop_signal(int) {
    stop_requested.store(1);
}

namespace {

Canvas scene_canvas(const KmsDisplay& display, uint32_t* pixels) {
    return Canvas{pixels, display.scanout.width, display.scanout.height, display.scanout.width};
}

} // namespace

int allocate_scene_buffers(SceneBuffers& buffers, const Canvas& screen) {
    const size_t bytes = size_t{screen.width} * screen.height * 4;
    buffers.background.reset(static_cast<uint32_t*>(std::malloc(bytes)));
    if (buffers.background)
        buffers.scene.reset(static_cast<uint32_t*>(std::malloc(bytes)));
    if (buffers.scene)
        buffers.rows.reset(
            static_cast<RowExtent*>(std::malloc(size_t{screen.height} * sizeof(RowExtent))));
    return buffers.rows ? 0 : -1;
}

void prime_scanout(KmsDisplay& display, SceneBuffers& buffers) {
    const Canvas& out = display.scanout;
    const size_t row_bytes = size_t{out.width} * 4;
    uint32_t* background = buffers.background.get();
    uint32_t* scene = buffers.scene.get();
    fill_background(scene_canvas(display, background));
    std::memcpy(scene, background, row_bytes * out.height);
    buffers.dirty = DirtyRect{0, 0, 0, 0};
    FrameRows frame_rows{buffers.rows.get(), nullptr, nullptr};
    render_frame_rows(scene_canvas(display, scene), background, buffers.dirty, 0.0, frame_rows);
    for (uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.pixels + size_t{y} * out.stride, scene + size_t{y} * out.width, row_bytes);
    kms_mark_dirty(display, 0, 0, static_cast<int32_t>(out.width),
                   static_cast<int32_t>(out.height));
}

DirtyRect copy_rectangle(const DirtyRect& o, const DirtyRect& n) {
    if (!(o.x0 < o.x1))
        return n;
    return DirtyRect{o.x0 < n.x0 ? o.x0 : n.x0, o.y0 < n.y0 ? o.y0 : n.y0,
                     o.x1 > n.x1 ? o.x1 : n.x1, o.y1 > n.y1 ? o.y1 : n.y1};
}

namespace {

// The copy of present_frame: where to, where from, what it counts.
struct BandCopy {
    const Canvas* scanout;
    const uint32_t* scene;
    uint64_t* copied_bytes;
};

// Copies n words, each once and in order (the scanout buffer is write-
// combined memory on a board: every word stored twice would cost its bytes
// twice). On the 64-bit ARM board: 32 words (two 64-byte lines) a step, as
// paired 128-bit loads and stores with one loop test, then the rest in
// halving steps; fewer instructions a row than the C library's general copy.
// Elsewhere (x86-64 hosts) the C library's copy, with wider vectors than the
// compiler's baseline, takes fewer.
inline void copy_words(uint32_t* to, const uint32_t* from, size_t n) {
#if !defined(__aarch64__)
    std::memcpy(to, from, n * sizeof(uint32_t));
    return;
#endif
    for (; n >= 32; n -= 32, to += 32, from += 32)
        std::memcpy(to, from, 32 * sizeof(uint32_t));
    if (n >= 16) {
        std::memcpy(to, from, 16 * sizeof(uint32_t));
        to += 16, from += 16, n -= 16;
    }
    if (n >= 8) {
        std::memcpy(to, from, 8 * sizeof(uint32_t));
        to += 8, from += 8, n -= 8;
    }
    if (n >= 4) {
        std::memcpy(to, from, 4 * sizeof(uint32_t));
        to += 4, from += 4, n -= 4;
    }
    for (size_t i = 0; i < n; ++i)
        to[i] = from[i];
}

// Copies the columns of e; returns the words copied.
[[gnu::always_inline]] inline size_t copy_columns(uint32_t* to, const uint32_t* from, RowExtent e) {
    const size_t words = static_cast<size_t>(e.end - e.begin);
    copy_words(to + e.begin, from + e.begin, words);
    return words;
}

// Every pixel a frame changed lies in its row's previous or new extent, and
// the rest of the screen already equals scene: one copy of both extents, or
// two when they lie apart. The band's rows, strides and count are held in
// locals: the copies' stores could otherwise alias them.
void copy_band(void* context, int32_t first_row, int32_t rows, const RowExtent* previous,
               const RowExtent* drawn) {
    const BandCopy& c = *static_cast<const BandCopy*>(context);
    const size_t to_stride = c.scanout->stride;
    const size_t from_stride = c.scanout->width;
    uint32_t* to = c.scanout->pixels + static_cast<size_t>(first_row) * to_stride;
    const uint32_t* from = c.scene + static_cast<size_t>(first_row) * from_stride;
    size_t words = 0;
    for (int32_t r = 0; r < rows; ++r, to += to_stride, from += from_stride) {
        RowExtent a = previous[r];
        RowExtent b = drawn[r];
        if (!(a.begin < a.end))
            a = b;
        else if (!(b.begin < b.end))
            b = a;
        if (!(a.begin < a.end))
            continue;
        if (a.end < b.begin || b.end < a.begin) {
            words += copy_columns(to, from, a);
            words += copy_columns(to, from, b);
        } else {
            words += copy_columns(
                to, from,
                RowExtent{a.begin < b.begin ? a.begin : b.begin, a.end > b.end ? a.end : b.end});
        }
    }
    if (c.copied_bytes)
        *c.copied_bytes += words * sizeof(uint32_t);
}

} // namespace

DirtyRect present_frame(KmsDisplay& display, SceneBuffers& buffers, double t,
                        uint64_t* copied_bytes) {
    const DirtyRect old_rect = buffers.dirty;
    uint32_t* scene = buffers.scene.get();
    BandCopy copy{&display.scanout, scene, copied_bytes};
    FrameRows frame_rows{buffers.rows.get(), copy_band, &copy};
    render_frame_rows(scene_canvas(display, scene), buffers.background.get(), buffers.dirty, t,
                      frame_rows);
    const DirtyRect r = copy_rectangle(old_rect, buffers.dirty);
    if (r.y0 < r.y1)
        kms_mark_dirty(display, r.x0, r.y0, r.x1, r.y1);
    return r;
}

int present_loop(KmsDisplay& display, SceneBuffers& buffers, const RunOptions& options,
                 double start, bool music_runs) {
    const Canvas& out = display.scanout;
    uint32_t frames = 0;
    uint32_t next_snapshot = 0;
    // Each frame's sleep should end when asked: the kernel's default timer
    // slack (50 us, more on a loaded or virtual machine) lets every wake-up
    // slip, and the loop never makes a late frame up. The result is not looked
    // at: without it the loop only runs a little slower.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (!stop_requested.load()) {
        for (;;) {
            const double elapsed = mono_now() - start;
            if (options.seconds != 0 && static_cast<double>(options.seconds) <= elapsed)
                break;
            const double t = music_runs ? music_clock() : elapsed;
            present_frame(display, buffers, t);
            ++frames;

            if (options.snapshot_dir && next_snapshot <= 2 &&
                snapshot_times[next_snapshot] <= elapsed) {
                if (save_snapshot(options.snapshot_dir, next_snapshot, out.pixels, out.width,
                                  out.height, out.stride) != 0)
                    return -1; // reported once the console is back
                ++next_snapshot;
            }

            const double left = frame_period - ((mono_now() - start) - elapsed);
            if (left > 0 && !stop_requested.load()) {
                const timespec pause{0, static_cast<long>(left * 1e9)};
                nanosleep(&pause, nullptr);
            }
            if (stop_requested.load())
                break;
        }
    }
    const double total = mono_now() - start;
    print_output("Presented %u frames in %.3f seconds (%.2f fps)\n", frames, total,
                 static_cast<double>(frames) / (total > 0 ? total : 1.0));
    return 0;
}

} // namespace cube
