#include "background.h"
#include "polygon.h"
#include "render.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int scene_times = 64;

double scene_time(int i) {
    return i * (22.0 / scene_times);
}

struct Buffers {
    uint32_t width;
    uint32_t height;
    std::vector<uint32_t> background;
    std::vector<uint32_t> scene;

    Buffers(uint32_t w, uint32_t h) : width(w), height(h), background(static_cast<size_t>(w) * h) {
        fill_background(Canvas{background.data(), w, h, w});
        scene = background;
    }
    Canvas canvas() { return Canvas{scene.data(), width, height, width}; }
};

// One frame per iteration, cycling through 64 times over 0..22 s, each one
// restoring the rectangle of the frame before.
void BM_RenderFrame(benchmark::State& state) {
    Buffers buffers(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    DirtyRect dirty{0, 0, 0, 0};
    int i = 0;
    for (auto _ : state) {
        render_frame(buffers.canvas(), buffers.background.data(), dirty, scene_time(i));
        benchmark::DoNotOptimize(buffers.scene.data());
        benchmark::ClobberMemory();
        i = (i + 1) % scene_times;
    }
}
BENCHMARK(BM_RenderFrame)->Args({960, 540})->Args({1920, 1080})->Args({3840, 2160});

// Copies each frame's dirty rectangle row by row, as the display loop does
// with the union of two rectangles, over the same 64 frames.
void BM_CopyDirtyRect(benchmark::State& state) {
    const uint32_t width = static_cast<uint32_t>(state.range(0));
    const uint32_t height = static_cast<uint32_t>(state.range(1));
    Buffers buffers(width, height);
    std::vector<DirtyRect> rects(scene_times);
    DirtyRect dirty{0, 0, 0, 0};
    for (int i = 0; i < scene_times; ++i) {
        render_frame(buffers.canvas(), buffers.background.data(), dirty, scene_time(i));
        rects[static_cast<size_t>(i)] = dirty;
    }
    std::vector<uint32_t> screen(buffers.scene.size());
    int i = 0;
    int64_t pixels = 0;
    for (auto _ : state) {
        const DirtyRect& r = rects[static_cast<size_t>(i)];
        const size_t span = static_cast<size_t>(r.x1 - r.x0);
        for (int32_t y = r.y0; y < r.y1; ++y) {
            const size_t at = static_cast<size_t>(y) * width + static_cast<size_t>(r.x0);
            std::memcpy(screen.data() + at, buffers.scene.data() + at, span * sizeof(uint32_t));
        }
        benchmark::DoNotOptimize(screen.data());
        benchmark::ClobberMemory();
        pixels += static_cast<int64_t>(span) * (r.y1 - r.y0);
        i = (i + 1) % scene_times;
    }
    state.counters["pixels_per_ns"] =
        benchmark::Counter(static_cast<double>(pixels) * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CopyDirtyRect)->Args({960, 540})->Args({1920, 1080})->Args({3840, 2160});

// Fills the polygon repeatedly; reports pixels filled per nanosecond.
void run_fill(benchmark::State& state, uint32_t width, uint32_t height,
              const std::vector<float>& vertices) {
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, 0);
    const Canvas canvas{pixels.data(), width, height, width};
    fill_convex_polygon(canvas, vertices.data(), vertices.size() / 2, 0x00FFFFFF);
    int64_t covered = 0;
    for (uint32_t p : pixels) {
        covered += p != 0 ? 1 : 0;
    }
    uint32_t colour = 1;
    for (auto _ : state) {
        fill_convex_polygon(canvas, vertices.data(), vertices.size() / 2, colour);
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
        colour ^= 3;
    }
    state.counters["pixels_per_ns"] = benchmark::Counter(
        static_cast<double>(covered) * static_cast<double>(state.iterations()) * 1e-9,
        benchmark::Counter::kIsRate);
    state.counters["pixels"] = static_cast<double>(covered);
}

void BM_FillLargeQuad(benchmark::State& state) {
    // A slightly turned quad over most of a 1920 x 1080 canvas.
    const std::vector<float> quad = {60.3f,   40.7f,   1880.2f, 90.1f,
                                     1850.6f, 1050.4f, 30.9f,   1000.2f};
    run_fill(state, 1920, 1080, quad);
}
BENCHMARK(BM_FillLargeQuad);

void BM_FillStickerOctagon(benchmark::State& state) {
    // About the size of a sticker on a 1080-row canvas: half-size 30 pixels.
    std::vector<float> octagon;
    const float outline[8][2] = {{-0.82f, -1.0f}, {0.82f, -1.0f}, {1.0f, -0.82f}, {1.0f, 0.82f},
                                 {0.82f, 1.0f},   {-0.82f, 1.0f}, {-1.0f, 0.82f}, {-1.0f, -0.82f}};
    for (const auto& v : outline) {
        const float u = v[0] * 30.0f;
        const float w = v[1] * 30.0f;
        octagon.push_back(960.3f + u * 0.96f - w * 0.28f);
        octagon.push_back(540.6f + u * 0.28f + w * 0.96f);
    }
    run_fill(state, 1920, 1080, octagon);
}
BENCHMARK(BM_FillStickerOctagon);

} // namespace

BENCHMARK_MAIN();
