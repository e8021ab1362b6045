// The per-frame renderer: draws the tumbling cube over the background.
#pragma once

#include "canvas.h"
#include "scene.h"

#include <cstddef>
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

// The columns begin to end - 1 of one row that a frame drew into: from its
// leftmost to its rightmost stored pixel, background left in between
// included. Empty when begin >= end.
struct RowExtent {
    int32_t begin;
    int32_t end;
};

// Called as soon as rows first_row to first_row + rows - 1 of the target are
// final for this frame, band after band from top to bottom, with those rows'
// extents in the previous frame and in this one (index 0 is first_row). Every
// row whose pixels this frame changed is handed over once; a changed pixel
// lies in its row's previous or new extent.
using BandDone = void (*)(void* context, int32_t first_row, int32_t rows, const RowExtent* previous,
                          const RowExtent* drawn);

// What a frame drawn row by row keeps and hands over.
struct FrameRows {
    // One entry per target row. On entry the extents of the previous frame,
    // read only when the DirtyRect passed in is not empty (then they lie
    // inside it); on return this frame's, empty outside the new DirtyRect.
    RowExtent* extents;
    BandDone band_done; // may be null
    void* context;      // handed to band_done
};

// render_frame that restores, on each row, only the previous frame's extent
// (less what this frame's quads cover) instead of the whole previous
// rectangle, records each row's new extent in rows.extents, and hands every
// finished band of rows to rows.band_done. The target ends up exactly as
// after render_frame.
void render_frame_rows(Canvas target, const uint32_t* background, DirtyRect& dirty, double t,
                       FrameRows& rows);

// Pixels a frame stored, for measuring the renderer.
struct FrameWrites {
    uint64_t restored = 0; // copied back from the background
    uint64_t filled = 0;   // stored by the faces
};

// render_frame that also adds the pixels it stores to *writes (when not null).
void render_frame_counting(Canvas target, const uint32_t* background, DirtyRect& dirty, double t,
                           FrameWrites* writes);

// render_frame_rows that also adds the pixels it stores to *writes (when not
// null).
void render_frame_rows_counting(Canvas target, const uint32_t* background, DirtyRect& dirty,
                                double t, FrameRows& rows, FrameWrites* writes);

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

// Sort order of the painter: +1 when a is nearer than b (larger depth), -1
// when it is farther, 0 when equal or not comparable.
int compare_face_depth(const FaceRecord& a, const FaceRecord& b);

// The scene time in the units the animation is written in (tau = 2.2 x the
// seconds), as the single-precision arithmetic of a frame takes it.
//
// Up to tau_float_limit seconds both fields are the one value float(t) x
// 2.2f, which every frame of the first hour has always been drawn with. A
// float holds too few digits for later times: its step passes a frame's
// advance after some days and the motion first judders, then stops. So past
// the limit tau is taken as t x 2.2 in double precision and reduced there by
// whole periods of what it drives, which keeps every quantity small and the
// motion as it was in all but its precision: the turn phase, fmod(tau / 4, 12),
// repeats every 48; the yaw (0.22 tau), pitch (0.15 tau) and roll (0.27 tau)
// all turn whole circles every 200 pi.
struct SceneTau {
    float turn;        // drives the layer-turn phase
    float orientation; // drives the whole cube's yaw, pitch and roll
};

// Seconds up to which the scene time is rounded to single precision as it
// stands (see SceneTau); one hour of running at least.
inline constexpr double tau_float_limit = 3600.0;

SceneTau scene_tau(double t);

// Where the layer-turn animation stands at one scene time.
struct TurnState {
    float tau;   // the turn's scene time (SceneTau::turn)
    float phase; // 0..6, mirrored over a 12-unit cycle
    int step;    // index into turn_sequence of the turn in progress
    float k;     // progress of that turn, 0..1 before easing
    float theta; // eased angle of the turning layer, radians
};

TurnState turn_state_at(double t);

// The same from the turn's scene time alone.
TurnState turn_state_from_tau(float turn_tau);

// Rows of the 3x3 single-precision rotation matrix.
struct Matrix3 {
    float m[3][3];
};

// The whole-cube rotation R at single-precision time tau (SceneTau::orientation).
Matrix3 cube_orientation(float tau);

// Pixel bounds of the projected quad corners, with the fill margin: one pixel
// before and two after each truncated corner. Not clipped to the canvas.
struct FaceBounds {
    int64_t min_x;
    int64_t min_y;
    int64_t max_x;
    int64_t max_y;
};

// Builds the face records of the frame at time t for a width x height
// canvas, in visiting order (unsorted); returns their count (at most
// max_face_records) and the bounds of their quads.
size_t build_face_records(uint32_t width, uint32_t height, double t, FaceRecord* records,
                          FaceBounds& bounds);

// The rectangle a frame stores: the bounds clipped to the canvas.
DirtyRect clip_bounds(const FaceBounds& bounds, uint32_t width, uint32_t height);
