#include "present.h"

#include "background.h"
#include "music.h"
#include "snapshot.h"
#include "standard_output.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>

namespace cube {

size_t band_rows_for(uint32_t width) {
    const size_t rows = band_buffer_bytes / (size_t{width} * 4 + 1);
    return rows < 1 ? 1 : rows > max_band_rows ? max_band_rows : rows;
}

int allocate_scene_buffers(SceneBuffers& buffers, const Canvas& screen, unsigned threads) {
    if (threads < 1)
        threads = 1;
    if (threads > max_render_threads)
        threads = max_render_threads;
    buffers.band_rows = band_rows_for(screen.width);
    const size_t row_bytes = size_t{screen.width} * 4;
    buffers.background.reset(static_cast<uint32_t*>(std::malloc(row_bytes * screen.height)));
    if (buffers.background)
        buffers.bands.reset(
            static_cast<uint32_t*>(std::malloc(row_bytes * buffers.band_rows * threads)));
    if (buffers.bands)
        buffers.rows.reset(
            static_cast<RowExtent*>(std::malloc(size_t{screen.height} * sizeof(RowExtent))));
    return buffers.rows ? 0 : -1;
}

void prime_scanout(KmsDisplay& display, SceneBuffers& buffers) {
    const Canvas& out = display.scanout;
    fill_background(Canvas{buffers.background.get(), out.width, out.height, out.width});
    // As if the previous frame had drawn every pixel: the first frame's bands
    // then cover every row, and each row is copied whole, once.
    const int32_t w = static_cast<int32_t>(out.width);
    const int32_t h = static_cast<int32_t>(out.height);
    std::fill_n(buffers.rows.get(), out.height, RowExtent{0, w});
    buffers.dirty = DirtyRect{0, 0, w, h};
    present_frame(display, buffers, 0.0);
}

DirtyRect copy_rectangle(const DirtyRect& o, const DirtyRect& n) {
    if (!(o.x0 < o.x1))
        return n;
    return DirtyRect{o.x0 < n.x0 ? o.x0 : n.x0, o.y0 < n.y0 ? o.y0 : n.y0,
                     o.x1 > n.x1 ? o.x1 : n.x1, o.y1 > n.y1 ? o.y1 : n.y1};
}

namespace {

// One frame of present_frame, as the render threads see it.
struct FrameJob {
    const FramePlan* plan;
    const Canvas* scanout;
    uint32_t* bands; // the band buffers, one after the other
    RowExtent* rows;
    uint64_t copied_words[max_render_threads];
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

// Draws one band into the thread's band buffer and copies it to the screen
// while it is still in the cache. Every pixel the frame changed lies in its
// row's previous or new extent, and the rest of the screen already shows the
// frame: one copy of both extents, or two when they lie apart. The rows,
// strides and count are held in locals: the copies' stores could otherwise
// alias them.
void present_band(void* context, unsigned thread, size_t band) {
    FrameJob& job = *static_cast<FrameJob*>(context);
    const FramePlan& plan = *job.plan;
    const size_t stride = plan.width;
    uint32_t* const pixels = job.bands + size_t{thread} * plan.band_rows * stride;
    BandRows drawn;
    draw_band(plan, band, pixels, stride, drawn);

    const size_t to_stride = job.scanout->stride;
    const size_t first = static_cast<size_t>(drawn.first_row);
    uint32_t* to = job.scanout->pixels + first * to_stride;
    const uint32_t* from = pixels;
    size_t words = 0;
    for (size_t r = 0; r < drawn.rows; ++r, to += to_stride, from += stride) {
        RowExtent a = drawn.previous[r];
        RowExtent b = drawn.drawn[r];
        job.rows[first + r] = b;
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
    job.copied_words[thread] += words;
}

} // namespace

DirtyRect present_frame(KmsDisplay& display, SceneBuffers& buffers, double t,
                        uint64_t* copied_bytes) {
    const Canvas& out = display.scanout;
    const DirtyRect old_rect = buffers.dirty;
    FramePlan plan;
    plan_frame(plan, buffers.background.get(), out.width, out.height, t, buffers.dirty,
               buffers.rows.get(), buffers.band_rows);
    FrameJob job{&plan, &out, buffers.bands.get(), buffers.rows.get(), {}};
    buffers.crew.run(plan.band_count, present_band, &job);
    if (copied_bytes) {
        for (uint64_t words : job.copied_words)
            *copied_bytes += words * sizeof(uint32_t);
    }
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
