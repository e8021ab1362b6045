#include "polygon.h"

#include <algorithm>
#include <cmath>

namespace {

// One polygon edge that crosses at least one pixel-centre row.
struct Edge {
    int64_t first; // first row whose centre is on or below the upper end
    int64_t end;   // first row no longer crossed (exclusive)
    float x_first; // x at the centre of the first row
    float slope;   // change of x per row
};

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

void fill_span(uint32_t* first, uint32_t* end, uint32_t colour) {
    for (uint32_t* p = first; p != end; ++p) {
        *p = colour;
    }
}

} // namespace

void fill_convex_polygon(Canvas canvas, const float* vertices, size_t count, uint32_t colour) {
    if (count < 3 || count > max_polygon_vertices) {
        return;
    }
    const int64_t width = canvas.width;
    const int64_t height = canvas.height;

    Edge edges[max_polygon_vertices];
    size_t edge_count = 0;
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
        edges[edge_count++] = Edge{first, end, x_first, slope};
    }

    const int64_t row_begin = std::max<int64_t>(min_row, 0);
    const int64_t row_end = std::min(max_row, height);
    if (row_begin >= row_end || edge_count == 0) {
        return;
    }

    const float right_start = 0.0f;
    const float left_start = static_cast<float>(canvas.width);
    for (int64_t y = row_begin; y < row_end; ++y) {
        float left = left_start;
        float right = right_start;
        for (size_t e = 0; e < edge_count; ++e) {
            const Edge& edge = edges[e];
            if (edge.first <= y && y < edge.end) {
                const float x = static_cast<float>(y - edge.first) * edge.slope + edge.x_first;
                if (x < left) {
                    left = x;
                }
                if (x > right) {
                    right = x;
                }
            }
        }
        const int64_t x_start = std::max<int64_t>(first_centre_at(left), 0);
        const int64_t x_end = std::min(first_centre_at(right), width);
        if (x_start < x_end) {
            uint32_t* row = canvas.pixels + static_cast<size_t>(y) * canvas.stride;
            fill_span(row + x_start, row + x_end, colour);
        }
    }
}
