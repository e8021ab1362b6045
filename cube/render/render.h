// The per-frame renderer: draws the tumbling cube over the background.
#pragma once

#include "canvas.h"

#include <cstdint>

// Half-open rectangle a frame drew into; all zeros is empty.
struct DirtyRect {
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
};

// Draws the cube at scene time t (seconds, >= 0) into target. On entry dirty
// holds the rectangle of the previous frame, which is first restored from
// background (W x H pixels, rows W apart); on return it holds this frame's.
void render_frame(Canvas target, const uint32_t* background, DirtyRect& dirty, double t);
