/*
 * Paints the fixed backdrop into a canvas in float and truncates each channel into XRGB. Every sky
 * and floor row gets a bluish glow that is brightest at the centre of the horizon row. Rows below
 * the horizon also get a perspective grid that brightens with depth. Stars from a seeded generator
 * are written last, over the sky.
 */
#include "background.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

struct Rgb {
    uint32_t r;
    uint32_t g;
    uint32_t b;
};

uint32_t pack(Rgb c) {
    return c.r << 16 | c.g << 8 | c.b;
}

// The horizon glow at column x for a row `below` rows under the horizon
// (negative above it).
Rgb glow(uint32_t x, int64_t below, float w, float h) {
    const float d = static_cast<float>(below) / h;
    const float m = (d * 11.0f) * d;
    const float u = (static_cast<float>(x) - w / 2.0f) / w;
    // g is 1 at the centre column of the horizon row and falls off with horizontal and vertical
    // distance, so the channels run from (3, 5, 17) up to at most (23, 20, 56).
    const float g = 1.0f / (((u * 6.0f) * u + 1.0f) + m);
    return Rgb{static_cast<uint32_t>(g * 20.0f + 3.0f), static_cast<uint32_t>(g * 15.0f + 5.0f),
               static_cast<uint32_t>(g * 39.0f + 17.0f)};
}

bool near_integer(float v, float tolerance) {
    return std::fabs(v - std::roundf(v)) < tolerance;
}

void draw_stars(Canvas canvas, uint32_t horizon) {
    // The star field's placement divides by W - 2 and horizon - 2.
    if (canvas.width < 3 || horizon < 3) {
        return;
    }
    uint32_t state = 0x7392AB68u;
    for (uint32_t n = 0; n < 125; ++n) {
        state = state * 1664525u + 1013904223u;
        const uint32_t sx = state;
        state = state * 1664525u + 1013904223u;
        const uint32_t sy = state;
        // Stars land in columns 1 to W-2 and rows 1 to horizon-2, so none touches an edge or the
        // horizon row.
        const uint32_t x = 1 + (sx >> 8) % (canvas.width - 2);
        const uint32_t y = 1 + (sy >> 8) % (horizon - 2);
        const uint32_t colour = (n % 7 == 0) ? 0x91BACEu : 0x435A84u;
        canvas.pixels[static_cast<size_t>(y) * canvas.stride + x] = colour;
    }
}

} // namespace

void fill_background(Canvas canvas) {
    const uint32_t width = canvas.width;
    const uint32_t height = canvas.height;
    // Done in 64 bits so the product cannot overflow: a height of 1080 gives 72360 / 100 = row
    // 723.
    const uint32_t horizon = static_cast<uint32_t>(static_cast<uint64_t>(height) * 67 / 100);
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);

    // Sky: rows up to and including the horizon.
    for (uint32_t y = 0; y < height && y <= horizon; ++y) {
        uint32_t* row = canvas.pixels + static_cast<size_t>(y) * canvas.stride;
        const int64_t below = static_cast<int64_t>(y) - static_cast<int64_t>(horizon);
        for (uint32_t x = 0; x < width; ++x) {
            row[x] = pack(glow(x, below, w, h));
        }
    }

    // Floor with its perspective grid: rows below the horizon.
    const float floor_rows = static_cast<float>(height - horizon);
    for (uint32_t y = horizon + 1; y < height; ++y) {
        uint32_t* row = canvas.pixels + static_cast<size_t>(y) * canvas.stride;
        const int64_t below = static_cast<int64_t>(y) - static_cast<int64_t>(horizon);
        const float p = static_cast<float>(below) / floor_rows;
        // p runs from near 0 just under the horizon to 1 on the bottom row, so vertical grid lines
        // spread from 20 to 190 pixels apart.
        const float spacing = p * 170.0f + 20.0f;
        const float hline = 13.0f / (p + 0.19f);
        const bool cross_line = near_integer(hline, 0.04f);
        for (uint32_t x = 0; x < width; ++x) {
            Rgb c = glow(x, below, w, h);
            const float gx = (static_cast<float>(x) - w / 2.0f) / spacing;
            if (near_integer(gx, 0.009f) || cross_line) {
                c.r = static_cast<uint32_t>(static_cast<float>(c.r) + p * 10.0f);
                c.g = static_cast<uint32_t>(static_cast<float>(c.g) + p * 19.0f);
                c.b = static_cast<uint32_t>(static_cast<float>(c.b) + p * 44.0f);
            }
            row[x] = pack(c);
        }
    }

    draw_stars(canvas, horizon);
}
