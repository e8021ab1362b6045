#include "polygon.h"

#include "spans.h"

#include <algorithm>
#include <cmath>

namespace {

// ceil(v - 0.5) as an integer: the first pixel row (or column) whose centre
// is at or beyond v. Held far inside the integer range so that huge
// coordinates stay defined; they clip away like any other off-canvas value.
int64_t first_centre_at(float v) {
    const float c = std::ceil(v - 0.5f);
    constexpr float limit = 1099511627776.0f; // 2^40
    if (!(c > -limit)) {
        return -static_cast<int64_t>(limit);
    }
    if (c > limit) {
        return static_cast<int64_t>(limit);
    }
    return static_cast<int64_t>(c);
}

bool span_within(Span inner, Span outer) {
    return span_empty(inner) || (outer.begin <= inner.begin && inner.end <= outer.end);
}

void paint(uint32_t* row, Span s, uint32_t colour, uint64_t* filled) {
    fill_span(row, s, colour);
    if (filled != nullptr && !span_empty(s)) {
        *filled += static_cast<uint64_t>(s.end - s.begin);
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
                   Span* out) {
    // Each row's span runs from the leftmost to the rightmost crossing of the
    // edges that cross it; starting from the canvas's right and left borders
    // clips it to the canvas. Edge by edge, over the rows each one crosses:
    // for a convex polygon that is two crossings per row.
    float left[span_band_rows];
    float right[span_band_rows];
    const float left_start = static_cast<float>(width);
    for (size_t r = 0; r < rows; ++r) {
        left[r] = left_start;
        right[r] = 0.0f;
    }
    const int64_t last_row = first_row + static_cast<int64_t>(rows);
    for (size_t e = 0; e < polygon.count; ++e) {
        const PolygonEdge& edge = polygon.edges[e];
        const int64_t from = std::max(edge.first, first_row);
        const int64_t to = std::min(edge.end, last_row);
        for (int64_t y = from; y < to; ++y) {
            const float x = static_cast<float>(y - edge.first) * edge.slope + edge.x_first;
            const size_t r = static_cast<size_t>(y - first_row);
            if (x < left[r]) {
                left[r] = x;
            }
            if (x > right[r]) {
                right[r] = x;
            }
        }
    }
    const int64_t w = width;
    for (size_t r = 0; r < rows; ++r) {
        const int64_t begin = std::clamp<int64_t>(first_centre_at(left[r]), 0, w);
        const int64_t end = std::clamp<int64_t>(first_centre_at(right[r]), 0, w);
        out[r] = Span{static_cast<int32_t>(begin), static_cast<int32_t>(end)};
    }
}

void fill_convex_polygon(Canvas canvas, const float* vertices, size_t count, uint32_t colour) {
    PolygonEdges polygon;
    set_up_polygon(polygon, vertices, count, canvas.height);
    Span spans[span_band_rows];
    for (int64_t y = polygon.row_begin; y < polygon.row_end;) {
        const size_t rows =
            static_cast<size_t>(std::min<int64_t>(polygon.row_end - y, span_band_rows));
        polygon_spans(polygon, y, rows, canvas.width, spans);
        for (size_t r = 0; r < rows; ++r) {
            fill_span(canvas.pixels + static_cast<size_t>(y) * canvas.stride, spans[r], colour);
            ++y;
        }
    }
}

void paint_layered_spans(uint32_t* row, Span quad, uint32_t body, Span outer, uint32_t rim,
                         Span inner, uint32_t sticker, uint64_t* filled) {
    if (span_within(inner, outer) && span_within(outer, quad)) {
        if (span_empty(outer)) {
            paint(row, quad, body, filled);
            return;
        }
        paint(row, Span{quad.begin, outer.begin}, body, filled);
        if (span_empty(inner)) {
            paint(row, outer, rim, filled);
        } else {
            paint(row, Span{outer.begin, inner.begin}, rim, filled);
            paint(row, inner, sticker, filled);
            paint(row, Span{inner.end, outer.end}, rim, filled);
        }
        paint(row, Span{outer.end, quad.end}, body, filled);
        return;
    }
    // Any other arrangement (only rounding could give one): one over another.
    paint(row, quad, body, filled);
    paint(row, outer, rim, filled);
    paint(row, inner, sticker, filled);
}
