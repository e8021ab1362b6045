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
inline constexpr size_t span_band_rows = 32;

// The spans of a band of rows: row r runs from begin[r] to end[r] - 1.
struct BandSpans {
    int32_t begin[span_band_rows];
    int32_t end[span_band_rows];

    Span row(size_t r) const { return Span{begin[r], end[r]}; }
};

// The spans of rows first_row to first_row + rows - 1 (rows at most
// span_band_rows, all inside the canvas) on a canvas `width` pixels wide;
// rows the polygon does not cover get an empty span. Each row's crossings are
// computed from the edge's first row, as the fill rule defines them.
void polygon_spans(const PolygonEdges& polygon, int64_t first_row, size_t rows, uint32_t width,
                   BandSpans& out);

// Stores `colour` into `count` words from p on: `count` is a constant, so
// the compiler turns this into vector stores.
template <size_t count> inline void fill_words(uint32_t* p, uint32_t colour) {
    for (size_t i = 0; i < count; ++i) {
        p[i] = colour;
    }
}

// Stores `colour` into row[s.begin] .. row[s.end - 1]: in steps of 32 words
// (two 64-byte lines, a few wide stores and one loop test on either
// instruction set), the last step ending at the span's end and overlapping
// the one before (words stored twice get the same colour); shorter spans in
// two overlapping steps of sixteen, eight or four, or word by word.
inline void fill_span(uint32_t* row, Span s, uint32_t colour) {
    if (span_empty(s)) {
        return;
    }
    uint32_t* const p = row + s.begin;
    const size_t n = static_cast<size_t>(s.end - s.begin);
    if (n >= 32) {
        uint32_t* const last = p + (n - 32);
        for (uint32_t* q = p; q < last; q += 32) {
            fill_words<32>(q, colour);
        }
        fill_words<32>(last, colour);
    } else if (n >= 16) {
        fill_words<16>(p, colour);
        fill_words<16>(p + (n - 16), colour);
    } else if (n >= 8) {
        fill_words<8>(p, colour);
        fill_words<8>(p + (n - 8), colour);
    } else if (n >= 4) {
        fill_words<4>(p, colour);
        fill_words<4>(p + (n - 4), colour);
    } else {
        for (size_t i = 0; i < n; ++i) {
            p[i] = colour;
        }
    }
}

inline bool span_within(Span inner, Span outer) {
    return span_empty(inner) || (outer.begin <= inner.begin && inner.end <= outer.end);
}

// Adds the pixels of `s` to *counter when counting (counter not null).
inline void count_span(uint64_t* counter, Span s) {
    if (counter != nullptr && !span_empty(s)) {
        *counter += static_cast<uint64_t>(s.end - s.begin);
    }
}

inline void paint_counted(uint32_t* row, Span s, uint32_t colour, uint64_t* filled) {
    fill_span(row, s, colour);
    count_span(filled, s);
}

// Leaves the row as filling `quad` in `body`, then `outer` in `rim`, then
// `inner` in `sticker` would. In the usual arrangement, inner within outer
// within quad, every pixel is stored once, from left to right: body, rim,
// sticker, rim, body. Adds the pixels stored to *filled when it is not null.
// Returns whether that arrangement held: when it did not, pixels outside
// `quad` may have been stored.
inline bool paint_layered_spans(uint32_t* row, Span quad, uint32_t body, Span outer, uint32_t rim,
                                Span inner, uint32_t sticker, uint64_t* filled) {
    if (span_within(inner, outer) && span_within(outer, quad)) {
        if (span_empty(outer)) {
            paint_counted(row, quad, body, filled);
            return true;
        }
        paint_counted(row, Span{quad.begin, outer.begin}, body, filled);
        if (span_empty(inner)) {
            paint_counted(row, outer, rim, filled);
        } else {
            paint_counted(row, Span{outer.begin, inner.begin}, rim, filled);
            paint_counted(row, inner, sticker, filled);
            paint_counted(row, Span{inner.end, outer.end}, rim, filled);
        }
        paint_counted(row, Span{outer.end, quad.end}, body, filled);
        return true;
    }
    // Any other arrangement (only rounding could give one): one over another.
    paint_counted(row, quad, body, filled);
    paint_counted(row, outer, rim, filled);
    paint_counted(row, inner, sticker, filled);
    return false;
}
