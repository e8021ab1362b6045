/*
 * Rasterises convex polygons by pixel centres and renders whole frames the direct way.
 * reference_fill_convex_polygon builds an edge table from the vertex list. For each row in the
 * vertices' row range, it evaluates every edge that crosses that row's centre and fills from the
 * smallest x to the largest. reference_render_frame copies the previous dirty rectangle back from
 * the background, stores the new frame's clipped bounds in dirty for the next call, and then fills
 * each face record in depth order. The ReferenceWrites counters are only ever added to.
 */
#include "reference_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// One polygon edge that crosses at least one pixel-centre row.
struct Edge {
    int64_t first; // first row whose centre is on or below the upper end
    int64_t end;   // first row no longer crossed (exclusive)
    float x_first; // x at the centre of the first row
    float slope;   // change of x per row
};

// ceil(v - 0.5) as an integer, held inside +-2^40.
int64_t first_centre_at(float v) {
    // Row r has its centre at r + 0.5, so this gives the first row whose centre is not above v: v
    // = 2.5 gives 2 and v = 2.6 gives 3. A NaN fails c > -limit and yields -2^40.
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

} // namespace

void reference_fill_convex_polygon(Canvas canvas, const float* vertices, size_t count,
                                   uint32_t colour, ReferenceWrites* writes) {
    // Fewer than three vertices enclose nothing, and more than eight would not fit the eight-entry
    // edge table.
    if (count < 3 || count > 8) {
        return;
    }
    const int64_t width = canvas.width;
    const int64_t height = canvas.height;

    Edge edges[8];
    size_t edge_count = 0;
    // The range starts empty and widens with each vertex row; max_row is an exclusive end, so the
    // bottom vertex's own row is never filled.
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
        // An edge crossing no row centre is dropped, for instance y 2.6 to 2.9, which gives first
        // = end = 3; a horizontal edge also lands here, before its slope is divided.
        if (first >= end) {
            continue;
        }
        const float slope = (x_bottom - x_top) / (y_bottom - y_top);
        // x is sampled at the first row's centre, not at y_top: with y_top = 1.2, first = 1 and
        // the sample lies 0.3 rows lower.
        const float x_first = ((static_cast<float>(first) + 0.5f) - y_top) * slope + x_top;
        edges[edge_count++] = Edge{first, end, x_first, slope};
    }

    const int64_t row_begin = std::max<int64_t>(min_row, 0);
    const int64_t row_end = std::min(max_row, height);
    if (row_begin >= row_end || edge_count == 0) {
        return;
    }

    for (int64_t y = row_begin; y < row_end; ++y) {
        // These start values also clip: edges all right of the canvas leave left = width, and
        // edges all left of it leave right = 0, so nothing is drawn.
        float left = static_cast<float>(canvas.width);
        float right = 0.0f;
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
        // Pixel x is filled when its centre x + 0.5 lies in [left, right): left = 2.3 and right =
        // 5.5 fill pixels 2, 3 and 4.
        const int64_t x_start = std::max<int64_t>(first_centre_at(left), 0);
        const int64_t x_end = std::min(first_centre_at(right), width);
        if (x_start < x_end) {
            uint32_t* row = canvas.pixels + static_cast<size_t>(y) * canvas.stride;
            for (int64_t x = x_start; x < x_end; ++x) {
                row[x] = colour;
            }
            if (writes != nullptr) {
                writes->filled += static_cast<uint64_t>(x_end - x_start);
            }
        }
    }
}

void reference_render_frame(Canvas target, const uint32_t* background, DirtyRect& dirty, double t,
                            ReferenceWrites* writes) {
    FaceRecord records[max_face_records];
    FaceBounds bounds;
    const size_t count = build_face_records(target.width, target.height, t, records, bounds);

    // The background is packed at target.width pixels per row, while the target uses its stride;
    // an empty rectangle such as {0, 0, 0, 0} restores nothing.
    if (dirty.y0 < dirty.y1 && dirty.x0 < dirty.x1) {
        const size_t span = static_cast<size_t>(dirty.x1 - dirty.x0);
        for (int32_t y = dirty.y0; y < dirty.y1; ++y) {
            const size_t row = static_cast<size_t>(y);
            std::memcpy(target.pixels + row * target.stride + static_cast<size_t>(dirty.x0),
                        background + row * target.width + static_cast<size_t>(dirty.x0),
                        span * sizeof(uint32_t));
        }
        if (writes != nullptr) {
            writes->restored += span * static_cast<uint64_t>(dirty.y1 - dirty.y0);
        }
    }
    // The old rectangle must be restored before it is replaced here; the new one is what the next
    // call restores.
    dirty = clip_bounds(bounds, target.width, target.height);

    const FaceRecord* order[max_face_records];
    for (size_t i = 0; i < count; ++i) {
        order[i] = &records[i];
    }
    // Only pointers move. Faces that compare lower are painted first and covered by later ones; in
    // the depth test a greater depth compares as 1.
    std::sort(order, order + count, [](const FaceRecord* a, const FaceRecord* b) {
        return compare_face_depth(*a, *b) < 0;
    });

    for (size_t i = 0; i < count; ++i) {
        const FaceRecord& rec = *order[i];
        reference_fill_convex_polygon(target, rec.quad, 4, rec.body, writes);
        // A face with rim 0 gets its quad only; otherwise the outer octagon and then the inner one
        // go over the quad, so the sticker ends on top.
        if (rec.rim != 0) {
            reference_fill_convex_polygon(target, rec.outer, 8, rec.rim, writes);
            reference_fill_convex_polygon(target, rec.inner, 8, rec.sticker, writes);
        }
    }
}
