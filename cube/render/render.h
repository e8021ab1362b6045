// The per-frame renderer: draws the tumbling cube over the background, one
// band of rows at a time. A frame is planned once (plan_frame: the faces, their
// painter's order and their polygons) and then drawn band by band
// (draw_band), in any order and from any number of threads at once, each band
// into rows of the caller's choosing: the rows of a whole canvas (the headless
// run) or a small buffer that stays in the cache until the caller has copied
// it to the screen (the interactive run).
#pragma once

#include "canvas.h"
#include "scene.h"
#include "spans.h"

#include <cstddef>
#include <cstdint>

// Half-open rectangle a frame drew into; all zeros is empty.
struct DirtyRect {
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
};

// The columns begin to end - 1 of one row that a frame drew into: from its
// leftmost to its rightmost stored pixel, background left in between
// included. Empty when begin >= end.
struct RowExtent {
    int32_t begin;
    int32_t end;
};

// One drawable cubelet face, in screen coordinates.
struct FaceRecord {
    float quad[8];    // the quad's four corners
    float outer[16];  // the sticker rim octagon (outer faces only)
    float inner[16];  // the sticker octagon inside the rim (outer faces only)
    float depth;      // view-space z of the face centre; larger is nearer
    uint32_t body;    // colour of the quad
    uint32_t rim;     // colour of the rim octagon; 0: no sticker
    uint32_t sticker; // colour of the inner octagon
};

// 27 cubelets x 6 faces: enough for every face a frame can select.
inline constexpr size_t max_face_records = 162;

// The polygons of one face, ready for span computation, and the rows they
// may cover.
struct FacePolygons {
    const FaceRecord* record;
    PolygonEdges quad;
    PolygonEdges outer;
    PolygonEdges inner;
    int64_t row_begin;
    int64_t row_end;
};

// Most rows of one band.
inline constexpr size_t max_band_rows = span_band_rows;

// What every band of one frame shares. Written by plan_frame, then only read.
struct FramePlan {
    const uint32_t* background; // width x height pixels, rows width apart
    uint32_t width;
    uint32_t height;
    DirtyRect old_rect;        // the previous frame's rectangle
    const RowExtent* old_rows; // its extents per row, or null: old_rect's columns
    size_t face_count;
    FaceRecord records[max_face_records];
    FacePolygons faces[max_face_records]; // far to near
    int64_t row_begin;                    // the rows the bands cover
    int64_t row_end;
    size_t band_rows;
    size_t band_count;
};

// Plans the frame at scene time t (seconds, >= 0) on a width x height screen
// whose background is given. On entry dirty holds the previous frame's
// rectangle and rows (when not null) that frame's extent on each row of it;
// on return dirty holds this frame's rectangle. The bands are band_rows rows
// (1 to max_band_rows) from the first row the previous or this frame draws
// on; rows is read by draw_band and must outlive the plan.
void plan_frame(FramePlan& plan, const uint32_t* background, uint32_t width, uint32_t height,
                double t, DirtyRect& dirty, const RowExtent* rows, size_t band_rows);

// The first screen row of a band.
inline int64_t band_first_row(const FramePlan& plan, size_t band) {
    return plan.row_begin + static_cast<int64_t>(band * plan.band_rows);
}

// One drawn band: its rows, and on each the extent of the previous frame and
// that of this one.
struct BandRows {
    int64_t first_row;
    size_t rows;
    RowExtent previous[max_band_rows];
    RowExtent drawn[max_band_rows];
};

// Draws band `band` of the plan into `pixels` (where its first row goes; rows
// `stride` pixels apart) and says what it drew. On each row, every column of
// the previous extent or the drawn one then holds this frame's pixel; no other
// column is written. So a screen that showed the previous frame shows this
// one once those columns of each row are copied to it, and a canvas that held
// the previous frame holds this one.
void draw_band(const FramePlan& plan, size_t band, uint32_t* pixels, size_t stride, BandRows& out);
