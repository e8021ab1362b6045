#include "polygon.h"

#include "spans.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// ceil(v - 0.5) as an integer: the first pixel row (or column) whose centre
// is at or beyond v. Held far inside the integer range so that huge
// coordinates stay defined; they clip away like any other off-canvas value.
// Inside that range the truncated value is a float without fraction, so one
// comparison with it rounds up exactly as ceil does.
int64_t first_centre_at(float v) {
    const float c = v - 0.5f;
    constexpr float limit = 1099511627776.0f; // 2^40
    if (!(c > -limit)) {
        return -static_cast<int64_t>(limit);
    }
    if (c > limit) {
        return static_cast<int64_t>(limit);
    }
    const int64_t t = static_cast<int64_t>(c); // toward zero
    return static_cast<float>(t) < c ? t + 1 : t;
}

// Widths up to 2^24 are exact as floats.
constexpr uint32_t max_exact_float_integer = 1u << 24;

// ceil(c) for -2 < c < 2^24, where the value truncated toward zero is exact
// as a float.
inline int32_t ceil_small(float c) {
    const int32_t t = static_cast<int32_t>(c);
    return static_cast<float>(t) < c ? t + 1 : t;
}

// Widens the spans l[0..n) and r[0..n) by one edge's crossings of n rows,
// the first of them `offset` rows below the edge's first row; each crossing
// held in -1..high.
template <typename Index>
inline void add_crossings(Index offset, int32_t n, float slope, float x_first, float high, float* l,
                          float* r) {
    for (int32_t i = 0; i < n; ++i) {
        float x = static_cast<float>(offset + i) * slope + x_first;
        x = x < -1.0f ? -1.0f : x;
        x = x > high ? high : x;
        l[i] = x < l[i] ? x : l[i];
        r[i] = x > r[i] ? x : r[i];
    }
}

} // namespace

void set_up_polygon(PolygonEdges& polygon, const float* vertices, size_t count, uint32_t height) {
    polygon.count = 0;
    polygon.row_begin = 0;
    polygon.row_end = 0;
    if (count < 3 || count > max_polygon_vertices) {
        return;
    }
    int64_t min_row = height;
    int64_t max_row = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t j = (i + 1 == count) ? 0 : i + 1;
        float x_top = vertices[2 * i];
        float y_top = vertices[2 * i + 1];
        float x_bottom = vertices[2 * j];
        float y_bottom = vertices[2 * j + 1];
        if (y_bottom < y_top) {
            std::swap(x_top, x_bottom);
            std::swap(y_top, y_bottom);
        }
        const int64_t row_of_i = first_centre_at(vertices[2 * i + 1]);
        min_row = std::min(min_row, row_of_i);
        max_row = std::max(max_row, row_of_i);
        const int64_t first = first_centre_at(y_top);
        const int64_t end = first_centre_at(y_bottom);
        if (first >= end) {
            continue;
        }
        const float slope = (x_bottom - x_top) / (y_bottom - y_top);
        const float x_first = ((static_cast<float>(first) + 0.5f) - y_top) * slope + x_top;
        polygon.edges[polygon.count++] = PolygonEdge{first, end, x_first, slope};
    }
    if (polygon.count == 0) {
        return;
    }
    polygon.row_begin = std::max<int64_t>(min_row, 0);
    polygon.row_end = std::min<int64_t>(max_row, height);
}

void polygon_spans(const PolygonEdges& polygon, int64_t first_row, size_t rows, uint32_t width,
                   BandSpans& out) {
    // Each row's span runs from the leftmost to the rightmost crossing of the
    // edges that cross it; starting from the canvas's right and left borders
    // clips it to the canvas. Edge by edge, over the rows each one crosses:
    // for a convex polygon that is two crossings per row. The loops over rows
    // are plain enough for the compiler to compute several rows at once.
    //
    // Every crossing is first held in -1..width: that changes no clamped span
    // end (ceil is monotonic, and -1 and width clamp to 0 and width), and it
    // keeps the conversions below small. A width beyond 2^24 is not exact as
    // a float and is not used as a bound.
    const bool exact_width = width <= max_exact_float_integer;
    const float high = exact_width ? static_cast<float>(width) : HUGE_VALF;
    float left[span_band_rows];
    float right[span_band_rows];
    for (size_t r = 0; r < span_band_rows; ++r) {
        left[r] = static_cast<float>(width);
        right[r] = 0.0f;
    }
    const int64_t last_row = first_row + static_cast<int64_t>(rows);
    for (size_t e = 0; e < polygon.count; ++e) {
        const PolygonEdge& edge = polygon.edges[e];
        const int64_t from = std::max(edge.first, first_row);
        const int64_t to = std::min(edge.end, last_row);
        if (from >= to) {
            continue;
        }
        const float slope = edge.slope;
        const float x_first = edge.x_first;
        float* l = left + (from - first_row);
        float* r = right + (from - first_row);
        const int32_t n = static_cast<int32_t>(to - from);
        const int64_t offset = from - edge.first; // rows below the edge's first row
        if (offset + n <= INT32_MAX) {
            // The same row count as a 32-bit integer converts to the same
            // float, and several rows convert at once.
            add_crossings(static_cast<int32_t>(offset), n, slope, x_first, high, l, r);
        } else {
            add_crossings(offset, n, slope, x_first, high, l, r);
        }
    }

    if (!exact_width) {
        const int64_t w = width;
        for (size_t r = 0; r < rows; ++r) {
            out.begin[r] =
                static_cast<int32_t>(std::clamp<int64_t>(first_centre_at(left[r]), 0, w));
            out.end[r] = static_cast<int32_t>(std::clamp<int64_t>(first_centre_at(right[r]), 0, w));
        }
        return;
    }
    // left - 0.5 and right - 0.5 now lie in -1.5..width - 0.5. Rows no edge
    // crosses come out empty (width to 0). All rows of the band at once,
    // which the compiler computes several at a time.
    for (size_t r = 0; r < span_band_rows; ++r) {
        const int32_t begin = ceil_small(left[r] - 0.5f);
        out.begin[r] = begin < 0 ? 0 : begin;
        out.end[r] = ceil_small(right[r] - 0.5f);
    }
}

void fill_convex_polygon(Canvas canvas, const float* vertices, size_t count, uint32_t colour) {
    PolygonEdges polygon;
    set_up_polygon(polygon, vertices, count, canvas.height);
    BandSpans spans;
    for (int64_t y = polygon.row_begin; y < polygon.row_end;) {
        const size_t rows =
            static_cast<size_t>(std::min<int64_t>(polygon.row_end - y, span_band_rows));
        polygon_spans(polygon, y, rows, canvas.width, spans);
        for (size_t r = 0; r < rows; ++r) {
            fill_span(canvas.pixels + static_cast<size_t>(y) * canvas.stride, spans.row(r), colour);
            ++y;
        }
    }
}
