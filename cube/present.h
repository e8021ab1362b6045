// The paced presentation loop of the interactive run: frames are rendered in
// ordinary memory (scene) and only the changed rectangles are copied to the
// scanout buffer that is on screen.
#pragma once

#include "kms.h"
#include "monotonic_clock.h"
#include "options.h"
#include "render.h"
#include "stop_signal.h"

#include <cstdint>

namespace cube {

// One frame period: the double nearest 1/60 s.
inline constexpr double frame_period = 1.0 / 60.0;

// Fills background, copies it to scene, clears dirty, renders the frame at
// time 0 into scene and copies all rows of scene to the scanout buffer (only
// the first W * 4 bytes of each pitch-padded row), then marks the whole
// screen as written (kms_mark_dirty).
void prime_scanout(KmsDisplay& display, uint32_t* background, uint32_t* scene, DirtyRect& dirty);

// prime_scanout that renders the first frame with render_frame_rows, leaving
// its row extents in rows (one entry per screen row, contents on entry
// ignored) for the present_frame below.
void prime_scanout(KmsDisplay& display, uint32_t* background, uint32_t* scene, DirtyRect& dirty,
                   RowExtent* rows);

// The rectangle to copy after a render: the union of the old and the new one,
// or the new one alone when the old one is empty (x0 >= x1).
DirtyRect copy_rectangle(const DirtyRect& old_rect, const DirtyRect& new_rect);

// Renders the frame at scene time t into scene and copies the union of the
// previous and the new rectangle to the scanout buffer, row by row, and
// tells the driver that rectangle was written. Returns the rectangle copied
// (nothing when its y0 >= y1).
DirtyRect present_frame(KmsDisplay& display, const uint32_t* background, uint32_t* scene,
                        DirtyRect& dirty, double t);

// present_frame that renders with render_frame_rows and, as each band of
// rows is finished, copies on each of its rows only the union of the
// previous and the new frame's extent, while the band is still in the cache.
// rows holds the previous frame's extents (from prime_scanout or the call
// before) and receives the new ones. The screen, the request to the driver
// and the rectangle returned are those of the present_frame above. When
// copied_bytes is not null, the bytes written to the scanout buffer are
// added to it.
DirtyRect present_frame(KmsDisplay& display, const uint32_t* background, uint32_t* scene,
                        DirtyRect& dirty, RowExtent* rows, double t,
                        uint64_t* copied_bytes = nullptr);

// Presents frames paced to at most one per frame_period until a stop request
// or the time limit, taking the timed snapshots on the way, then prints the
// report. start is the CLOCK_MONOTONIC stamp in seconds (mono_now); with
// music_runs the scene time comes from music_clock, else from the wall clock.
// Returns 0 after the report, -1 after a failed snapshot (reported, no
// report).
// With rows (as left by prime_scanout with rows), each frame is presented
// band by band as above; without, by the rectangles.
int present_loop(KmsDisplay& display, const uint32_t* background, uint32_t* scene, DirtyRect& dirty,
                 const RunOptions& options, double start, bool music_runs,
                 RowExtent* rows = nullptr);

} // namespace cube
