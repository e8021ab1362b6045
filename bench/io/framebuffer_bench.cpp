// Save and paint of the framebuffer test for the sizes of real panels, on
// ordinary memory and on a shared file mapping (the way a framebuffer is
// mapped), and the restore after the hold. The hold is 3 s: these should be
// small against it.

#include "framebuffer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace io;

namespace {

fb_var_screeninfo mode(uint32_t xres, uint32_t yres, uint32_t bpp) {
    fb_var_screeninfo var;
    std::memset(&var, 0, sizeof var);
    var.xres = var.xres_virtual = xres;
    var.yres = var.yres_virtual = yres;
    var.bits_per_pixel = bpp;
    if (bpp == 16) {
        var.red = {11, 5, 0}, var.green = {5, 6, 0}, var.blue = {0, 5, 0};
    } else {
        var.red = {16, 8, 0}, var.green = {8, 8, 0}, var.blue = {0, 8, 0};
    }
    return var;
}

// Memory of the size the mode needs: anonymous, or a shared mapping of a
// file in the temporary directory (removed at once).
struct Memory {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    Memory(size_t n, bool shared_file) : size(n) {
        int fd = -1;
        if (shared_file) {
            const char* dir = std::getenv("TMPDIR");
            std::string path = std::string(dir && *dir ? dir : "/tmp") + "/fb-bench-XXXXXX";
            fd = mkstemp(path.data());
            unlink(path.c_str());
            if (ftruncate(fd, static_cast<off_t>(n)) != 0)
                std::abort();
        }
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE,
                       shared_file ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS, fd, 0);
        if (p == MAP_FAILED)
            std::abort();
        if (fd >= 0)
            close(fd);
        bytes = static_cast<unsigned char*>(p);
        std::memset(bytes, 0x5A, n); // every page present before timing
    }
    ~Memory() { munmap(bytes, size); }
};

void save_and_paint(benchmark::State& state) {
    const fb_var_screeninfo var =
        mode(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
             static_cast<uint32_t>(state.range(2)));
    fb_fix_screeninfo fix;
    std::memset(&fix, 0, sizeof fix);
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.visual = FB_VISUAL_TRUECOLOR;
    fix.line_length = var.xres * var.bits_per_pixel / 8;
    fix.smem_len = fix.line_length * var.yres;
    VisibleArea area;
    if (!accept_mode(fix, var, &area)) {
        state.SkipWithError("mode refused");
        return;
    }
    Memory memory(fix.smem_len, state.range(3) != 0);
    std::vector<unsigned char> save(area.height * area.row_bytes);
    for (auto _ : state) {
        save_visible(memory.bytes, area, save.data());
        paint_bars(memory.bytes, area, var);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * fix.smem_len);
}

void restore(benchmark::State& state) {
    const fb_var_screeninfo var =
        mode(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
             static_cast<uint32_t>(state.range(2)));
    fb_fix_screeninfo fix;
    std::memset(&fix, 0, sizeof fix);
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.visual = FB_VISUAL_TRUECOLOR;
    fix.line_length = var.xres * var.bits_per_pixel / 8;
    fix.smem_len = fix.line_length * var.yres;
    VisibleArea area;
    if (!accept_mode(fix, var, &area)) {
        state.SkipWithError("mode refused");
        return;
    }
    Memory memory(fix.smem_len, state.range(3) != 0);
    std::vector<unsigned char> save(area.height * area.row_bytes, 0x33);
    for (auto _ : state) {
        restore_visible(memory.bytes, area, save.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * fix.smem_len);
}

// xres, yres, bits per pixel, shared file mapping (1) or anonymous memory (0)
BENCHMARK(save_and_paint)
    ->ArgNames({"x", "y", "bpp", "shared"})
    ->Args({1920, 1080, 32, 0})
    ->Args({1920, 1080, 32, 1})
    ->Args({3840, 2160, 16, 0})
    ->Args({3840, 2160, 16, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(restore)
    ->ArgNames({"x", "y", "bpp", "shared"})
    ->Args({1920, 1080, 32, 1})
    ->Args({3840, 2160, 16, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
