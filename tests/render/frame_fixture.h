// A scene rendered frame after frame as the program does it, and the hash the
// renderer tests pin frames with (tests/support/golden.h).
#pragma once

#include "background.h"
#include "golden.h"
#include "render_internal.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A background and a scene buffer of one size, the scene starting as a copy
// of the background, as the program sets them up.
struct Frame {
    uint32_t width;
    uint32_t height;
    std::vector<uint32_t> background;
    std::vector<uint32_t> scene;
    DirtyRect dirty{0, 0, 0, 0};

    Frame(uint32_t w, uint32_t h) : width(w), height(h), background(static_cast<size_t>(w) * h) {
        fill_background(Canvas{background.data(), w, h, w});
        scene = background;
    }

    Canvas canvas() { return Canvas{scene.data(), width, height, width}; }
    // Renders the frame at scene time t over the previous one; returns the scene.
    const std::vector<uint32_t>& render(double t) {
        render_frame(canvas(), background.data(), dirty, t);
        return scene;
    }
};

// The golden frames' hash over a whole buffer.
inline uint64_t fnv1a64(const std::vector<uint32_t>& words) {
    return fnv1a64_words(words.data(), words.size());
}
