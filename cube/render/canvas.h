// Canvas: a borrowed view of a block of 32-bit XRGB8888 pixels.
#pragma once

#include <cstdint>

// Pixel (x, y) is pixels[y * stride + x]; stride >= width. A Canvas never owns
// its memory and is passed by value.
struct Canvas {
    uint32_t* pixels;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
};
