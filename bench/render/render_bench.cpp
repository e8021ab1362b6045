// The renderer side by side with the straightforward reference renderer of
// the tests and with the copy the display loop makes after every frame, at
// the board's usual modes. Every benchmark of one size plays the same frames:
// the whole animation cycle at 60 frames per second, in order, each frame
// restoring the rectangle of the one before, as the interactive run does.
//
// Counters: bytes_per_frame is what the renderer stores per frame (restore
// plus fills, 4 bytes a pixel; for the copy, the bytes copied);
// restored_bytes and filled_bytes split it.
#include "background.h"
#include "polygon.h"
#include "reference_render.h"
#include "render_internal.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// 48 / 2.2 s: 12 phase units, forwards and back.
const int cycle_frames = static_cast<int>(std::ceil(48.0 / 2.2 * 60.0));

double frame_time(int i) {
    return i / 60.0;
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

void set_write_counters(benchmark::State& state, uint64_t restored, uint64_t filled) {
    const double frames = cycle_frames;
    state.counters["restored_bytes"] = static_cast<double>(restored) * 4.0 / frames;
    state.counters["filled_bytes"] = static_cast<double>(filled) * 4.0 / frames;
    state.counters["bytes_per_frame"] = static_cast<double>(restored + filled) * 4.0 / frames;
}

// One frame per iteration with the production renderer.
void render_new(benchmark::State& state, uint32_t width, uint32_t height) {
    Buffers buffers(width, height);
    DirtyRect dirty{0, 0, 0, 0};
    FrameWrites writes;
    for (int i = 0; i < cycle_frames; ++i) {
        render_frame(buffers.canvas(), buffers.background.data(), dirty, frame_time(i), &writes);
    }
    int i = 0;
    for (auto _ : state) {
        render_frame(buffers.canvas(), buffers.background.data(), dirty, frame_time(i));
        benchmark::DoNotOptimize(buffers.scene.data());
        benchmark::ClobberMemory();
        i = (i + 1) % cycle_frames;
    }
    set_write_counters(state, writes.restored, writes.filled);
}

// The same frames with the reference renderer (full restore, every edge on
// every row, quad, rim and sticker painted over one another).
void render_reference(benchmark::State& state, uint32_t width, uint32_t height) {
    Buffers buffers(width, height);
    DirtyRect dirty{0, 0, 0, 0};
    ReferenceWrites writes;
    for (int i = 0; i < cycle_frames; ++i) {
        reference_render_frame(buffers.canvas(), buffers.background.data(), dirty, frame_time(i),
                               &writes);
    }
    int i = 0;
    for (auto _ : state) {
        reference_render_frame(buffers.canvas(), buffers.background.data(), dirty, frame_time(i));
        benchmark::DoNotOptimize(buffers.scene.data());
        benchmark::ClobberMemory();
        i = (i + 1) % cycle_frames;
    }
    set_write_counters(state, writes.restored, writes.filled);
}

// The display loop's copy after each frame: the union of the previous and the
// new rectangle, row by row, from the scene to the screen.
void copy_rectangles(benchmark::State& state, uint32_t width, uint32_t height) {
    Buffers buffers(width, height);
    std::vector<DirtyRect> unions(static_cast<size_t>(cycle_frames));
    DirtyRect dirty{0, 0, 0, 0};
    uint64_t copied = 0;
    for (int i = 0; i < cycle_frames; ++i) {
        const DirtyRect old = dirty;
        render_frame(buffers.canvas(), buffers.background.data(), dirty, frame_time(i));
        DirtyRect& u = unions[static_cast<size_t>(i)];
        u = dirty;
        if (old.y0 < old.y1) {
            u = DirtyRect{std::min(old.x0, dirty.x0), std::min(old.y0, dirty.y0),
                          std::max(old.x1, dirty.x1), std::max(old.y1, dirty.y1)};
        }
        copied += static_cast<uint64_t>(u.x1 - u.x0) * static_cast<uint64_t>(u.y1 - u.y0);
    }
    std::vector<uint32_t> screen(buffers.scene.size());
    int i = 0;
    for (auto _ : state) {
        const DirtyRect& r = unions[static_cast<size_t>(i)];
        const size_t span = static_cast<size_t>(r.x1 - r.x0) * sizeof(uint32_t);
        for (int32_t y = r.y0; y < r.y1; ++y) {
            const size_t at = static_cast<size_t>(y) * width + static_cast<size_t>(r.x0);
            std::memcpy(screen.data() + at, buffers.scene.data() + at, span);
        }
        benchmark::DoNotOptimize(screen.data());
        benchmark::ClobberMemory();
        i = (i + 1) % cycle_frames;
    }
    state.counters["bytes_per_frame"] = static_cast<double>(copied) * 4.0 / cycle_frames;
}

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

// Per size, in this order: reference, production renderer, copy.
void register_frame_benchmarks() {
    const uint32_t sizes[][2] = {{960, 540}, {1920, 1080}, {3840, 2160}};
    for (const auto& s : sizes) {
        const std::string size = std::to_string(s[0]) + "x" + std::to_string(s[1]);
        const uint32_t w = s[0];
        const uint32_t h = s[1];
        benchmark::RegisterBenchmark(("frame_reference/" + size).c_str(),
                                     [w, h](benchmark::State& st) { render_reference(st, w, h); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("frame_render/" + size).c_str(), [w,
                                                                        h](benchmark::State& st) {
            render_new(st, w, h);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("copy_old_and_new_rect/" + size).c_str(),
                                     [w, h](benchmark::State& st) { copy_rectangles(st, w, h); })
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char** argv) {
    register_frame_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
