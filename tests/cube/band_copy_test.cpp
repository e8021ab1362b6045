// The loop's frames, drawn band by band in band buffers on one or two render
// threads and copied row by row (present_frame with the row table), against
// what the screen must show: the reference renderer's full frame copied to the
// screen by whole rectangles, the union of the previous and the new one. Both
// screens are padded plain memory and must be equal byte for byte after every
// frame, padding included; the rectangle handed to the driver must take in
// every pixel the frame changed on the screen, and every row is copied once:
// the bytes copied are those of each row's previous and new extents.
#include "present.h"

#include "background.h"
#include "reference_render.h"
#include "render_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace cube;

namespace {

constexpr uint32_t padding = 0x5aa5c33cu; // never a pixel of the frame
constexpr uint32_t marker = 0x0ff00ff0u;  // nor is this
constexpr uint32_t pad = 8;               // pixels of padding after each screen row

// A screen of W x H pixels in rows of W + pad, starting as the padding value.
struct Screen {
    Screen(uint32_t w, uint32_t h) : memory(size_t{w + pad} * h, padding) {}
    Canvas canvas(uint32_t w, uint32_t h) { return Canvas{memory.data(), w, h, w + pad}; }
    std::vector<uint32_t> memory;
};

// The screen as the rectangle loop shows it: the frame drawn by the
// reference renderer, whose previous rectangle is restored in full, and
// copied by the union of the previous and the new rectangle.
struct RectangleLoop {
    RectangleLoop(uint32_t w, uint32_t h, const std::vector<uint32_t>& background)
        : width(w), height(h), scene(background), screen(w, h) {
        DirtyRect dirty_at_zero{0, 0, 0, 0};
        reference_render_frame(Canvas{scene.data(), w, h, w}, background.data(), dirty_at_zero,
                               0.0);
        dirty = dirty_at_zero;
        for (uint32_t y = 0; y < h; ++y)
            std::memcpy(&screen.memory[size_t{y} * (w + pad)], &scene[size_t{y} * w], w * 4);
    }
    // Presents the frame at t; returns the rectangle copied.
    DirtyRect present(const std::vector<uint32_t>& background, double t) {
        const DirtyRect old = dirty;
        reference_render_frame(Canvas{scene.data(), width, height, width}, background.data(), dirty,
                               t);
        DirtyRect r = dirty;
        if (old.x0 < old.x1)
            r = DirtyRect{std::min(old.x0, r.x0), std::min(old.y0, r.y0), std::max(old.x1, r.x1),
                          std::max(old.y1, r.y1)};
        for (int32_t y = r.y0; y < r.y1; ++y)
            std::memcpy(&screen.memory[size_t(y) * (width + pad) + size_t(r.x0)],
                        &scene[size_t(y) * width + size_t(r.x0)], size_t(r.x1 - r.x0) * 4);
        return r;
    }
    uint32_t width;
    uint32_t height;
    std::vector<uint32_t> scene;
    Screen screen;
    DirtyRect dirty{0, 0, 0, 0};
};

struct Case {
    uint32_t width;
    uint32_t height;
    unsigned threads;
    bool whole_cycle; // every frame of the animation cycle at 60 per second
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.width << "x" << c.height << ", " << c.threads << " threads";
}

// Frames checked at the large sizes, each as the frame after the one before
// it: the first frame after the priming one; the frame of the cycle at 60
// frames per second whose rectangle loop restores the most (frame 265 after
// 264, the widest cube swinging back); one a third into the top layer's turn
// (frame 60 after 59), where the turned layer's corners stand out of the cube
// and rows of its outline are concave, with background between two runs of
// the cube. The jumps between them hand over a whole different cube.
const double frame_times[] = {1 / 60.0, 264 / 60.0, 265 / 60.0, 59 / 60.0, 60 / 60.0};

// 48 / 2.2 s at 60 frames per second: twelve phase units, forwards and back.
const int cycle_frames = 1310;

// The bytes the loop must copy for one frame: on each row the union of the
// previous and the new extent, from the row table before and after.
uint64_t union_bytes(const DirtyRect& old, const std::vector<RowExtent>& before,
                     const RowExtent* after, const DirtyRect& now, uint32_t height) {
    uint64_t words = 0;
    for (uint32_t y = 0; y < height; ++y) {
        auto within = [y](const DirtyRect& r) {
            return r.x0 < r.x1 && int64_t{y} >= r.y0 && int64_t{y} < r.y1;
        };
        RowExtent a = within(old) ? before[y] : RowExtent{0, 0};
        RowExtent b = within(now) ? after[y] : RowExtent{0, 0};
        const bool has_a = a.begin < a.end;
        const bool has_b = b.begin < b.end;
        if (has_a && has_b && (a.end < b.begin || b.end < a.begin))
            words += uint64_t(a.end - a.begin) + uint64_t(b.end - b.begin);
        else if (has_a || has_b)
            words += uint64_t((has_a && has_b ? std::max(a.end, b.end)
                               : has_a        ? a.end
                                              : b.end) -
                              (has_a && has_b ? std::min(a.begin, b.begin)
                               : has_a        ? a.begin
                                              : b.begin));
    }
    return words * 4;
}

class BandCopy : public ::testing::TestWithParam<Case> {};

TEST_P(BandCopy, ScreenEqualsTheRectangleCopyAndEveryRowIsCopiedOnce) {
    const uint32_t w = GetParam().width;
    const uint32_t h = GetParam().height;
    std::vector<uint32_t> background(size_t{w} * h);
    fill_background(Canvas{background.data(), w, h, w});
    RectangleLoop expected(w, h, background);

    // The loop under test, with a row table full of what malloc may give.
    KmsDisplay display;
    Screen screen(w, h);
    display.scanout = screen.canvas(w, h);
    SceneBuffers buffers;
    if (GetParam().threads > 1) {
        ASSERT_EQ(buffers.crew.start(), GetParam().threads) << "needs two processors online";
    }
    ASSERT_EQ(allocate_scene_buffers(buffers, display.scanout, GetParam().threads), 0);
    std::fill_n(buffers.rows.get(), h, RowExtent{-7, 1 << 30});
    buffers.dirty = DirtyRect{1, 2, 3, 4};
    prime_scanout(display, buffers);
    ASSERT_TRUE(std::equal(background.begin(), background.end(), buffers.background.get()));
    ASSERT_TRUE(screen.memory == expected.screen.memory) << "the first frame on the screen";

    std::vector<double> times(std::begin(frame_times), std::end(frame_times));
    if (GetParam().whole_cycle) {
        times.clear();
        for (int i = 1; i <= cycle_frames; ++i)
            times.push_back(i / 60.0);
    }
    for (double t : times) {
        SCOPED_TRACE("t = " + std::to_string(t));
        const DirtyRect want = expected.present(background, t);
        // Every visible pixel outside the rectangle the rectangle loop copies
        // holds a marker through the frame: the loop under test may not
        // write there, not even a pixel's own value.
        const std::vector<uint32_t> before = screen.memory;
        auto outside = [&want](uint32_t x, uint32_t y) {
            return int64_t{x} < want.x0 || int64_t{x} >= want.x1 || int64_t{y} < want.y0 ||
                   int64_t{y} >= want.y1;
        };
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                if (outside(x, y))
                    screen.memory[size_t{y} * (w + pad) + x] = marker;

        const DirtyRect old = buffers.dirty;
        const std::vector<RowExtent> rows_before(buffers.rows.get(), buffers.rows.get() + h);
        uint64_t copied = 0;
        const DirtyRect r = present_frame(display, buffers, t, &copied);
        ASSERT_TRUE(r.x0 == want.x0 && r.y0 == want.y0 && r.x1 == want.x1 && r.y1 == want.y1)
            << "request {" << r.x0 << "," << r.y0 << "," << r.x1 << "," << r.y1 << "}, wanted {"
            << want.x0 << "," << want.y0 << "," << want.x1 << "," << want.y1 << "}";
        ASSERT_EQ(copied, union_bytes(old, rows_before, buffers.rows.get(), buffers.dirty, h))
            << "a row copied twice, or not at all";
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                if (outside(x, y)) {
                    uint32_t& p = screen.memory[size_t{y} * (w + pad) + x];
                    ASSERT_EQ(p, marker) << "written outside the request at " << x << "," << y;
                    p = before[size_t{y} * (w + pad) + x];
                }
        ASSERT_TRUE(std::memcmp(&buffers.dirty, &expected.dirty, sizeof buffers.dirty) == 0);
        ASSERT_TRUE(screen.memory == expected.screen.memory) << "screens differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BandCopy,
                         ::testing::Values(Case{320, 240, 1, false}, Case{321, 241, 1, true},
                                           Case{321, 241, 2, true}, Case{333, 251, 1, true},
                                           Case{333, 251, 2, true}, Case{1920, 1080, 1, false},
                                           Case{1920, 1080, 2, false}, Case{3840, 2160, 1, false},
                                           Case{3840, 2160, 2, false}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) + "_" +
                                    std::to_string(info.param.threads) + "threads" +
                                    (info.param.whole_cycle ? "_cycle" : "");
                         });

} // namespace
