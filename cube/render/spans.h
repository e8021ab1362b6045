// Row spans of convex polygons: the pixel runs that fill_convex_polygon
// stores, computed a band of rows at a time so that a frame can decide, row by
// row, what to write before writing anything.
#pragma once

#include "polygon.h"

#include <cstddef>
#include <cstdint>

// Columns begin to end - 1 of one row; empty when begin >= end. Both lie in
// 0..width.
struct Span {
    int32_t begin;
    int32_t end;
};

inline bool span_empty(Span s) {
    return s.begin >= s.end;
}

// One polygon edge that crosses at least one pixel-centre row.
struct PolygonEdge {
    int64_t first; // first row whose centre is on or below the upper end
    int64_t end;   // first row no longer crossed (exclusive)
    float x_first; // x at the centre of the first row
    float slope;   // change of x per row
};

// A polygon ready for span computation: its edge table and the rows it may
// cover, clipped to the canvas (none when row_begin >= row_end).
struct PolygonEdges {
    PolygonEdge edges[max_polygon_vertices];
    size_t count;
    int64_t row_begin;
    int64_t row_end;
};

// Builds the edge table of a polygon of `count` vertices (3..8) for a canvas
// of the given height. A polygon outside those limits gets no rows.
void set_up_polygon(PolygonEdges& polygon, const float* vertices, size_t count, uint32_t height);

// Most rows one call of polygon_spans computes.
inline constexpr size_t span_band_rows = 8;

// The spans of rows first_row to first_row + rows - 1 (rows at most
// span_band_rows, all inside the canvas) on a canvas `width` pixels wide;
// rows the polygon does not cover get an empty span. Each row's crossings are
// computed from the edge's first row, as the fill rule defines them.
void polygon_spans(const PolygonEdges& polygon, int64_t first_row, size_t rows, uint32_t width,
                   Span* out);

// Stores `colour` into row[begin] .. row[end - 1].
inline void fill_span(uint32_t* row, Span s, uint32_t colour) {
    for (int32_t x = s.begin; x < s.end; ++x) {
        row[x] = colour;
    }
}

// Leaves the row as filling `quad` in `body`, then `outer` in `rim`, then
// `inner` in `sticker` would. In the usual arrangement, inner within outer
// within quad, every pixel is stored once, from left to right: body, rim,
// sticker, rim, body. Adds the pixels stored to *filled when it is not null.
void paint_layered_spans(uint32_t* row, Span quad, uint32_t body, Span outer, uint32_t rim,
                         Span inner, uint32_t sticker, uint64_t* filled);
