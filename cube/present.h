// The paced presentation loop of the interactive run: frames are rendered in
// ordinary memory (scene) and only what changed, row by row, is copied to the
// scanout buffer that is on screen.
#pragma once

#include "kms.h"
#include "monotonic_clock.h"
#include "options.h"
#include "owners.h"
#include "render.h"

#include <atomic>
#include <cstdint>

namespace cube {

// Set to 1 by on_stop_signal (which may run on the music thread), never reset;
// read afresh at each test of the loop.
extern std::atomic<int> stop_requested;
static_assert(std::atomic<int>::is_always_lock_free,
              "the stop flag is written from a signal handler");

// The handler of SIGINT, SIGTERM and SIGHUP: stores 1 in stop_requested.
extern "C" void on_stop_signal(int signal_number);

// One frame period: the double nearest 1/60 s.
inline constexpr double frame_period = 1.0 / 60.0;

// What one interactive run draws with: the background (filled once), the
// scene every frame is rendered into (both W x H pixels, stride W), the run's
// DirtyRect and the row table (the drawn extent of each screen row). Freed by
// its owner.
struct SceneBuffers {
    Allocation<uint32_t> background;
    Allocation<uint32_t> scene;
    Allocation<RowExtent> rows;
    DirtyRect dirty{0, 0, 0, 0};
};

// Allocates background, scene and the row table, in that order, for a screen
// of the size of screen. 0, or -1 with errno when one of them could not be had
// (what was allocated stays with the owner).
int allocate_scene_buffers(SceneBuffers& buffers, const Canvas& screen);

// Fills background, copies it to scene, clears dirty, renders the frame at
// time 0 into scene, leaving its row extents in rows (contents on entry
// ignored), and copies all rows of scene to the scanout buffer (only the
// first W * 4 bytes of each pitch-padded row), then marks the whole screen as
// written (kms_mark_dirty).
void prime_scanout(KmsDisplay& display, SceneBuffers& buffers);

// The rectangle to copy after a render: the union of the old and the new one,
// or the new one alone when the old one is empty (x0 >= x1).
DirtyRect copy_rectangle(const DirtyRect& old_rect, const DirtyRect& new_rect);

// Renders the frame at scene time t into scene and, as each band of rows is
// finished, copies on each of its rows only the union of the previous and the
// new frame's extent to the scanout buffer, while the band is still in the
// cache. rows holds the previous frame's extents (from prime_scanout or the
// call before) and receives the new ones. Then tells the driver that the
// union of the previous and the new rectangle was written, and returns that
// rectangle (nothing when its y0 >= y1); every byte copied lies inside it.
// When copied_bytes is not null, the bytes written to the scanout buffer are
// added to it.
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
