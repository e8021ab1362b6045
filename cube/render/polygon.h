// The renderer's one drawing primitive: a flat-coloured convex polygon.
#pragma once

#include "canvas.h"

#include <cstddef>
#include <cstdint>

// Most vertices a polygon may have (the renderer draws quads and octagons).
inline constexpr size_t max_polygon_vertices = 8;

// Fills the convex polygon given by `count` vertices (x0, y0, x1, y1, ...; at
// most max_polygon_vertices, wound either way) in `colour`. Coverage is
// decided at pixel centres with a top-left rule, so two polygons sharing an
// edge neither overlap nor leave a gap. Writes only pixels inside the canvas's
// width x height image and reads nothing from it.
void fill_convex_polygon(Canvas canvas, const float* vertices, size_t count, uint32_t colour);
