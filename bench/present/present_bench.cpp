// The paced presentation loop against the fake display device (linked in,
// standing in for /dev/dri/card0), for several seconds per mode size: the
// frame rate it presents, the work of each iteration before its sleep, and
// the bytes it copies to the scanout per frame against a full-frame copy (and
// against the union rectangle the driver is told of);
// and what telling the driver which rectangle changed (DIRTYFB) costs.
#include "ioctl_retry.h"
#include "kms.h"
#include "present.h"
#include "sleep_probe.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace cube;

namespace {

constexpr uint64_t run_seconds = 5;

// The report line of present_loop, taken from standard output.
struct Report {
    unsigned frames = 0;
    double seconds = 0;
};

Report run_loop(KmsDisplay& display, SceneBuffers& buffers) {
    RunOptions options;
    options.mute = true;
    options.seconds = run_seconds;
    std::fflush(stdout);
    FILE* capture = std::tmpfile();
    const int saved = dup(1);
    dup2(fileno(capture), 1);
    sleep_probe_start();
    present_loop(display, buffers, options, mono_now(), false);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    Report r;
    std::rewind(capture);
    if (std::fscanf(capture, "Presented %u frames in %lf seconds", &r.frames, &r.seconds) != 2)
        r = Report{};
    std::fclose(capture);
    return r;
}

void BM_PresentLoop(benchmark::State& state) {
    const uint32_t w = static_cast<uint32_t>(state.range(0));
    const uint32_t h = static_cast<uint32_t>(state.range(1));
    char mode[32];
    std::snprintf(mode, sizeof mode, "%ux%u", w, h);
    setenv("CORVALITH_FAKE_DRM_MODE", mode, 1);

    KmsDisplay display;
    if (kms_open(display) != 0) {
        state.SkipWithError("kms_open failed on the fake display");
        kms_close(display);
        return;
    }
    const size_t pixels = size_t{w} * h;
    SceneBuffers buffers;
    if (allocate_scene_buffers(buffers, display.scanout, 1) != 0) {
        state.SkipWithError("allocate scene buffers");
        kms_close(display);
        return;
    }
    prime_scanout(display, buffers);
    kms_show(display);

    Report report;
    for (auto _ : state)
        report = run_loop(display, buffers);
    const sleep_probe probe = sleep_probe_result();

    // The copies of the same number of frames at the times the loop shows
    // them, a 60th of a second apart.
    prime_scanout(display, buffers);
    uint64_t copied_bytes = 0;
    double rectangle_bytes = 0;
    const unsigned frames = run_seconds * 60;
    for (unsigned i = 1; i <= frames; ++i) {
        DirtyRect r = present_frame(display, buffers, i / 60.0, &copied_bytes);
        if (r.y0 < r.y1)
            rectangle_bytes += double(r.x1 - r.x0) * double(r.y1 - r.y0) * 4;
    }
    const double copied = double(copied_bytes);
    kms_close(display);

    state.counters["fps"] = report.seconds > 0 ? report.frames / report.seconds : 0;
    state.counters["frames"] = report.frames;
    state.counters["late_iterations"] = double(report.frames) - double(probe.sleeps);
    state.counters["iter_mean_ms"] = probe.sleeps ? probe.work_total / probe.sleeps * 1e3 : 0;
    state.counters["iter_worst_ms"] = probe.work_worst * 1e3;
    state.counters["oversleep_mean_ms"] = probe.sleeps ? probe.late_total / probe.sleeps * 1e3 : 0;
    state.counters["oversleep_worst_ms"] = probe.late_worst * 1e3;
    state.counters["copied_bytes_per_frame"] = copied / frames;
    state.counters["rectangle_bytes_per_frame"] = rectangle_bytes / frames;
    state.counters["full_frame_bytes"] = double(pixels) * 4;
    state.counters["copied_share"] = copied / frames / (double(pixels) * 4);
}

// What telling the driver about each frame's rectangle (DIRTYFB) costs: one
// frame's render, copy and request against the fake display at 1920x1080,
// with the request taken by the driver (range 1) and with a driver that
// refused it once and is not asked again (range 0); the difference is the
// request. Frames a 60th of a second apart, as the loop shows them.
void BM_PresentFrameRequest(benchmark::State& state) {
    const bool asked = state.range(0) != 0;
    setenv("CORVALITH_FAKE_DRM_MODE", "1920x1080", 1);
    setenv("CORVALITH_FAKE_DRM_DIRTYFB", asked ? "accept" : "none", 1);
    KmsDisplay display;
    if (kms_open(display) != 0) {
        state.SkipWithError("kms_open failed on the fake display");
        kms_close(display);
        return;
    }
    SceneBuffers buffers;
    if (allocate_scene_buffers(buffers, display.scanout, 1) != 0) {
        state.SkipWithError("allocate scene buffers");
        kms_close(display);
        return;
    }
    prime_scanout(display, buffers);
    kms_show(display);
    unsigned i = 0;
    for (auto _ : state)
        present_frame(display, buffers, ++i / 60.0);
    state.counters["driver_asked"] = display.dirty_refused ? 0 : 1;
    kms_close(display);
    unsetenv("CORVALITH_FAKE_DRM_DIRTYFB");
}

// The request as a system call: DIRTYFB with one clip rectangle on a
// descriptor whose driver turns it away at once (/dev/null: ENOTTY), the
// kernel's entry and exit and the record's way in, what a driver without the
// request (ENOSYS) costs per frame at most once.
void BM_DirtyRequestSystemCall(benchmark::State& state) {
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    drm_clip_rect clip{100, 100, 400, 300};
    drm_mode_fb_dirty_cmd cmd{};
    cmd.fb_id = 1;
    cmd.num_clips = 1;
    cmd.clips_ptr = reinterpret_cast<uintptr_t>(&clip);
    for (auto _ : state)
        benchmark::DoNotOptimize(ioctl_retry(fd, DRM_IOCTL_MODE_DIRTYFB, &cmd));
    close(fd);
}

BENCHMARK(BM_PresentFrameRequest)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirtyRequestSystemCall)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_PresentLoop)
    ->Args({960, 540})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
