// The fixed data of the scene: the 3x3x3 puzzle cube, its sticker layout,
// colours and layer turns, and the sticker bookkeeping of a quarter turn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// One colour index (0..5) per sticker position: entry 9 * f + i is position i
// of face f of the whole cube.
using StickerState = std::array<uint8_t, 54>;

// A quarter turn of the layer whose coordinate on `axis` (0 x, 1 y, 2 z) equals
// `layer` (+1 or -1), by the angle layer * 90 degrees.
struct Turn {
    int axis;
    int layer;
};

// Normals of faces 0..5: +x, -x, +y, -y, +z, -z.
inline constexpr int face_normals[6][3] = {
    {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1},
};

// First and second tangent axis of each face (points on a face are
// centre + s*u*T1 + s*v*T2).
inline constexpr int face_tangents[6][2] = {
    {2, 1}, {2, 1}, {0, 2}, {0, 2}, {0, 1}, {0, 1},
};

// XRGB8888 colours indexed by a StickerState entry.
inline constexpr uint32_t sticker_colours[6] = {
    0xFC423A, // red
    0xFF841D, // orange
    0xFFE464, // yellow
    0xE5F6FF, // bluish white
    0x1599FD, // blue
    0x1FE19B, // green
};

// The layout before any turn (not a solved cube).
inline constexpr StickerState initial_stickers = {
    4, 4, 4, 0, 0, 3, 0, 0, 4, // +x
    3, 5, 5, 1, 1, 2, 1, 1, 5, // -x
    2, 2, 5, 2, 2, 5, 0, 0, 0, // +y
    4, 4, 1, 3, 3, 1, 3, 3, 1, // -y
    1, 4, 2, 1, 4, 2, 2, 4, 2, // +z
    0, 5, 5, 0, 5, 5, 3, 3, 3, // -z
};

// Sticker octagon in face units, in drawing order: a square with its corners
// cut off at 0.82 of its half-size.
inline constexpr float sticker_outline[8][2] = {
    {-0.82f, -1.0f}, {0.82f, -1.0f}, {1.0f, -0.82f}, {1.0f, 0.82f},
    {0.82f, 1.0f},   {-0.82f, 1.0f}, {-1.0f, 0.82f}, {-1.0f, -0.82f},
};

// The six layer turns, played forwards and then backwards.
inline constexpr Turn turn_sequence[6] = {
    {1, 1}, {0, 1}, {2, 1}, {1, -1}, {0, -1}, {2, -1},
};

inline constexpr size_t turn_count = 6;

// Scale of the face quad and of the two sticker octagons, in face units.
inline constexpr float quad_scale = 0.331f;
inline constexpr float rim_scale = 0.31f;
inline constexpr float sticker_scale = 0.296f;

// Camera distance from the cube's centre along +z.
inline constexpr float camera_z = 5.8f;

// Position (0..8) of the sticker on face f of the cubelet at grid coordinates
// p (each -1, 0 or +1).
int sticker_position(int f, const int p[3]);

// Applies one quarter turn to the sticker layout.
void apply_turn(StickerState& state, Turn turn);

// The layout after turns 0 .. steps - 1 of turn_sequence (steps at most 6).
StickerState stickers_after(int steps);
