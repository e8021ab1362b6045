// The straightforward renderer the production one is checked against: every
// polygon edge tested on every row, quad, rim and sticker painted over one
// another, and the whole previous rectangle restored before drawing. Frames
// from the two must be identical byte for byte; the benchmark times both.
#pragma once

#include "canvas.h"
#include "render_internal.h"

#include <cstddef>
#include <cstdint>

// Pixels stored by the reference renderer, for the benchmark's figures.
struct ReferenceWrites {
    uint64_t restored = 0; // pixels copied back from the background
    uint64_t filled = 0;   // pixels stored by polygon fills
};

// Fills a convex polygon exactly as fill_convex_polygon must: for every row,
// every edge of the table is tested and evaluated afresh.
void reference_fill_convex_polygon(Canvas canvas, const float* vertices, size_t count,
                                   uint32_t colour, ReferenceWrites* writes = nullptr);

// Restores the whole previous rectangle from the background, then paints the
// frame's faces far to near, each quad, rim and sticker in full.
void reference_render_frame(Canvas target, const uint32_t* background, DirtyRect& dirty, double t,
                            ReferenceWrites* writes = nullptr);
