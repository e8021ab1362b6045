// The production renderer against the straightforward one (reference_render):
// the same scene bytes and the same rectangle after every frame.
#include "background.h"
#include "polygon.h"
#include "reference_render.h"
#include "render_internal.h"
#include "spans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t padding_word = 0xA5C3E1F7u; // between width and stride

// True under qemu-user (the board build's tests), where a frame costs some
// tens of times more than natively, and in unoptimised (sanitizer) builds.
bool slow_build() {
#ifndef NDEBUG
    return true;
#else
    const char* emulator = std::getenv("CORVALITH_TEST_EMULATOR");
    return emulator != nullptr && emulator[0] != '\0';
#endif
}

// One background and two targets of one size, rendered by the two renderers
// side by side, the targets' rows `stride` pixels apart.
struct SideBySide {
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    std::vector<uint32_t> background;
    std::vector<uint32_t> expected; // reference renderer
    std::vector<uint32_t> actual;   // production renderer
    DirtyRect expected_rect{0, 0, 0, 0};
    DirtyRect actual_rect{0, 0, 0, 0};

    SideBySide(uint32_t w, uint32_t h, uint32_t s)
        : width(w), height(h), stride(s), background(static_cast<size_t>(w) * h),
          expected(static_cast<size_t>(s) * h, padding_word) {
        fill_background(Canvas{background.data(), w, h, w});
        for (uint32_t y = 0; y < h; ++y) {
            std::memcpy(expected.data() + static_cast<size_t>(y) * s,
                        background.data() + static_cast<size_t>(y) * w, w * sizeof(uint32_t));
        }
        actual = expected;
    }

    void render(double t) {
        reference_render_frame(Canvas{expected.data(), width, height, stride}, background.data(),
                               expected_rect, t);
        render_frame(Canvas{actual.data(), width, height, stride}, background.data(), actual_rect,
                     t);
    }

    // Rows of the union of two rectangles.
    bool rows_equal(const DirtyRect& a, const DirtyRect& b) const {
        const int32_t y0 = std::min(a.y0, b.y0);
        const int32_t y1 = std::max(a.y1, b.y1);
        if (y0 >= y1) {
            return true;
        }
        const size_t from = static_cast<size_t>(y0) * stride;
        const size_t words = static_cast<size_t>(y1 - y0) * stride;
        return std::memcmp(expected.data() + from, actual.data() + from, words * 4) == 0;
    }

    bool all_equal() const { return expected == actual; }

    std::string first_difference() const {
        for (size_t i = 0; i < expected.size(); ++i) {
            if (expected[i] != actual[i]) {
                char text[96];
                std::snprintf(text, sizeof text, "pixel (%zu, %zu): 0x%06x expected, 0x%06x",
                              i % stride, i / stride, expected[i], actual[i]);
                return text;
            }
        }
        return "none";
    }
};

std::string describe(const DirtyRect& r) {
    char text[64];
    std::snprintf(text, sizeof text, "{%d, %d, %d, %d}", r.x0, r.y0, r.x1, r.y1);
    return text;
}

// Renders `times` in order with both renderers and requires the same
// rectangle after every frame, the same bytes in the rows either renderer may
// have touched after every frame, and the same whole buffer (padding between
// width and stride included) every 60 frames and at the end.
void expect_same_frames(SideBySide& pair, const std::vector<double>& times) {
    const std::string size = std::to_string(pair.width) + "x" + std::to_string(pair.height) +
                             " stride " + std::to_string(pair.stride);
    for (size_t i = 0; i < times.size(); ++i) {
        const DirtyRect before = pair.expected_rect;
        pair.render(times[i]);
        const DirtyRect& e = pair.expected_rect;
        const DirtyRect& a = pair.actual_rect;
        ASSERT_TRUE(e.x0 == a.x0 && e.y0 == a.y0 && e.x1 == a.x1 && e.y1 == a.y1)
            << size << " t = " << times[i] << ": rectangle " << describe(a) << ", expected "
            << describe(e);
        ASSERT_TRUE(pair.rows_equal(before, e))
            << size << " t = " << times[i] << ": " << pair.first_difference();
        if (i % 60 == 59 || i + 1 == times.size()) {
            ASSERT_TRUE(pair.all_equal())
                << size << " t = " << times[i] << ": " << pair.first_difference();
        }
    }
}

// Every `every`-th frame at 60 frames per second over one whole cycle of the
// animation (12 phase units, 48 / 2.2 s), and a little beyond its end.
std::vector<double> cycle_at_60fps(size_t every) {
    std::vector<double> times;
    const size_t frames = static_cast<size_t>(std::ceil(48.0 / 2.2 * 60.0)) + 2;
    for (size_t i = 0; i < frames; i += every) {
        times.push_back(static_cast<double>(i) / 60.0);
    }
    return times;
}

struct CanvasSize {
    uint32_t width;
    uint32_t height;
    uint32_t stride;
};

TEST(RendererMatchesReference, EveryFrameOfTheCycle) {
    // The board's modes, odd sizes, a cube wider than the canvas, a canvas
    // smaller than a face, and rows wider than the image.
    const CanvasSize sizes[] = {
        {960, 540, 960},  {1920, 1080, 1920}, {1001, 563, 1024},  {333, 777, 340},
        {1279, 37, 1279}, {37, 23, 41},       {3840, 2160, 3840},
    };
    // Natively every frame (the 4K size every 3rd); under emulation and in
    // sanitizer builds every 7th frame, and the 4K size every 31st.
    const bool slow = slow_build();
    for (const CanvasSize& s : sizes) {
        const bool large = s.width >= 3840;
        const size_t every = slow ? (large ? 31 : 7) : (large ? 3 : 1);
        SideBySide pair(s.width, s.height, s.stride);
        expect_same_frames(pair, cycle_at_60fps(every));
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST(RendererMatchesReference, FramesInAnyOrder) {
    // Jumps between unrelated times, so that old and new rectangles barely
    // overlap, and the times where the animation changes step or mirrors.
    std::vector<double> times = {0.0, 24.0 / 2.2, 48.0 / 2.2, 0.0, 1.0, 2.4, 4.3};
    for (int n = 1; n <= 5; ++n) {
        times.push_back(4.0 * n / 2.2 - 0.001);
        times.push_back(4.0 * n / 2.2);
    }
    std::mt19937 rng(1216);
    std::uniform_real_distribution<double> any(0.0, 60.0);
    for (int i = 0; i < 120; ++i) {
        times.push_back(any(rng));
    }
    for (const CanvasSize& s : {CanvasSize{960, 540, 968}, CanvasSize{641, 479, 641}}) {
        SideBySide pair(s.width, s.height, s.stride);
        expect_same_frames(pair, times);
    }
}

TEST(RendererMatchesReference, PolygonFillOfRandomPolygons) {
    // Convex and concave polygons of 3 to 8 vertices, small and far larger
    // than a band of rows, partly or wholly off the canvas, with huge
    // coordinates among them.
    std::mt19937 rng(20261217);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const uint32_t width = 61;
    const uint32_t height = 47;
    const uint32_t stride = 64;
    for (int trial = 0; trial < 3000; ++trial) {
        const size_t n = 3 + static_cast<size_t>(trial % 6);
        const float scale = (trial % 50 == 0) ? 1e12f : 80.0f;
        std::vector<float> v;
        for (size_t i = 0; i < n; ++i) {
            v.push_back(-10.0f + unit(rng) * scale);
            v.push_back(-10.0f + unit(rng) * scale * 0.7f);
        }
        std::vector<uint32_t> expected(static_cast<size_t>(stride) * height, padding_word);
        std::vector<uint32_t> actual = expected;
        reference_fill_convex_polygon(Canvas{expected.data(), width, height, stride}, v.data(), n,
                                      0x123456);
        fill_convex_polygon(Canvas{actual.data(), width, height, stride}, v.data(), n, 0x123456);
        ASSERT_EQ(actual, expected) << "trial " << trial;
    }
}

// Every arrangement of three spans in a row of six pixels: painting them in
// layers must leave what filling them one over another leaves.
TEST(RendererMatchesReference, LayeredSpansEqualPaintingInTurn) {
    std::vector<Span> spans;
    for (int32_t b = 0; b <= 6; ++b) {
        for (int32_t e = 0; e <= 6; ++e) {
            spans.push_back(Span{b, e}); // e <= b: empty
        }
    }
    for (const Span& quad : spans) {
        for (const Span& outer : spans) {
            for (const Span& inner : spans) {
                // Rows of six pixels with room on both sides, which must stay.
                uint32_t expected[22];
                uint32_t actual[22];
                std::fill(std::begin(expected), std::end(expected), 9u);
                std::fill(std::begin(actual), std::end(actual), 9u);
                fill_span(expected + 8, quad, 1);
                fill_span(expected + 8, outer, 2);
                fill_span(expected + 8, inner, 3);
                uint64_t stored = 0;
                paint_layered_spans(actual + 8, quad, 1, outer, 2, inner, 3, &stored);
                ASSERT_EQ(std::memcmp(expected, actual, sizeof expected), 0)
                    << "quad [" << quad.begin << ", " << quad.end << ") outer [" << outer.begin
                    << ", " << outer.end << ") inner [" << inner.begin << ", " << inner.end << ")";
                const bool nested =
                    (span_empty(inner) || (outer.begin <= inner.begin && inner.end <= outer.end)) &&
                    (span_empty(outer) || (quad.begin <= outer.begin && outer.end <= quad.end));
                if (nested) {
                    // Each pixel of the quad once.
                    EXPECT_EQ(stored,
                              span_empty(quad) ? 0u : static_cast<uint64_t>(quad.end - quad.begin));
                }
            }
        }
    }
}

} // namespace
