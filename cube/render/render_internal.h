// What the renderer's tests, benchmarks and judges look into beyond the one
// entry of render.h: the steps of a frame's plan, counting, and a frame drawn
// from faces of the caller's own.
#pragma once

#include "render.h"

#include <cstddef>
#include <cstdint>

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

// plan_frame for the given face records (count at most max_face_records, in
// any order) and their bounds instead of those of a scene time: a frame no
// time of the animation gives, such as one whose sticker strays outside its
// quad.
void plan_frame_from_faces(FramePlan& plan, const uint32_t* background, uint32_t width,
                           uint32_t height, const FaceRecord* records, size_t count,
                           const FaceBounds& bounds, DirtyRect& dirty, const RowExtent* rows,
                           size_t band_rows);

// Pixels a frame stored, for measuring the renderer.
struct FrameWrites {
    uint64_t restored = 0; // copied from the background
    uint64_t filled = 0;   // stored by the faces
};

// draw_band that also adds the pixels it stores to *writes (when not null).
void draw_band_counting(const FramePlan& plan, size_t band, uint32_t* pixels, size_t stride,
                        BandRows& out, FrameWrites* writes);

// The whole frame at time t drawn into a canvas that holds the previous one
// (whose rectangle dirty holds; all zeros before the first, with the canvas a
// copy of the background): plan_frame and every band in screen order, in
// bands of max_band_rows. On return dirty holds this frame's rectangle.
void render_frame(Canvas target, const uint32_t* background, DirtyRect& dirty, double t,
                  FrameWrites* writes = nullptr);
