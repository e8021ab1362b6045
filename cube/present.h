// The paced presentation loop of the interactive run: each frame is drawn a
// band of rows at a time into a small buffer that stays in the cache, and on
// each row of the band only what changed is copied from there to the scanout
// buffer that is on screen. The bands are drawn by the loop's thread and,
// when a second processor is online, one helper thread.
#pragma once

#include "band_crew.h"
#include "kms.h"
#include "monotonic_clock.h"
#include "options.h"
#include "owners.h"
#include "render.h"
#include "stop_signal.h"

#include <cstdint>

namespace cube {

// One frame period: the double nearest 1/60 s.
inline constexpr double frame_period = 1.0 / 60.0;

// Bytes of one render thread's band buffer at most: with both threads' buffers
// and the background rows they read, well inside a 512 KiB L2 cache.
inline constexpr size_t band_buffer_bytes = 192 * 1024;

// Rows of a band on a screen `width` pixels wide: as many as
// band_buffer_bytes holds, 1 to max_band_rows.
size_t band_rows_for(uint32_t width);

// What one interactive run draws with: the background (W x H pixels, stride
// W, filled once), one band buffer per render thread (band_rows rows of W
// pixels), the row table (the drawn extent of each screen row), the run's
// DirtyRect and the render threads. Freed by their owners, the threads first.
struct SceneBuffers {
    Allocation<uint32_t> background;
    Allocation<uint32_t> bands;
    Allocation<RowExtent> rows;
    size_t band_rows = 0;
    DirtyRect dirty{0, 0, 0, 0};
    BandCrew crew;
};

// Allocates background, the band buffers of `threads` render threads (1 to
// max_render_threads) and the row table, in that order, for a screen of the
// size of screen. 0, or -1 with errno when one of them could not be had (what
// was allocated stays with the owner).
int allocate_scene_buffers(SceneBuffers& buffers, const Canvas& screen, unsigned threads);

// Fills background and shows the frame at time 0 on the whole screen: every
// row of the scanout buffer is written once (only the first W * 4 bytes of
// each pitch-padded row), the row table and dirty hold that frame's extents
// and rectangle (their contents on entry are ignored), and the whole screen
// is marked as written (kms_mark_dirty).
void prime_scanout(KmsDisplay& display, SceneBuffers& buffers);

// The rectangle to copy after a render: the union of the old and the new one,
// or the new one alone when the old one is empty (x0 >= x1).
DirtyRect copy_rectangle(const DirtyRect& old_rect, const DirtyRect& new_rect);

// Draws the frame at scene time t band by band on the render threads, and
// copies each band's rows to the scanout buffer as soon as the band is drawn:
// on each row only the union of the previous and the new frame's extent, each
// row once. rows holds the previous frame's extents (from prime_scanout or the
// call before) and receives the new ones. After the last band, tells the
// driver that the union of the previous and the new rectangle was written,
// and returns that rectangle (nothing when its y0 >= y1); every byte copied
// lies inside it. When copied_bytes is not null, the bytes written to the
// scanout buffer are added to it.
DirtyRect present_frame(KmsDisplay& display, SceneBuffers& buffers, double t,
                        uint64_t* copied_bytes = nullptr);

// Presents frames (as primed by prime_scanout) paced to at most one per
// frame_period until a stop request or the time limit, taking the timed
// snapshots on the way, then prints the report. start is the CLOCK_MONOTONIC
// stamp in seconds (mono_now); with music_runs the scene time comes from
// music_clock, else from the wall clock. Returns 0 after the report, -1 with
// errno set after a failed snapshot (no report; the caller reports it once
// the console is back, as standard error may be a reader that stopped
// reading).
int present_loop(KmsDisplay& display, SceneBuffers& buffers, const RunOptions& options,
                 double start, bool music_runs);

} // namespace cube
