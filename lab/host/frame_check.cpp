// frame-check: judges a snapshot that the cube took on the lab's display.
//
//   frame-check WIDTH HEIGHT FILE [OTHER_FILE]
//
// FILE must be a raw PPM ("P6\nW H\n255\n") of the mode's size whose pixels are
// the background that the renderer paints at that size everywhere except in
// one solid region in the middle: the cube. With OTHER_FILE (another snapshot
// of the same run) the two cubes must differ. Prints what it found; exit 0 when
// the picture is right, 1 otherwise.
#include "background.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool read_ppm(const char* path, unsigned width, unsigned height, std::vector<unsigned char>& rgb) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        return false;
    }
    char header[64];
    const std::string want =
        "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const size_t got = std::fread(header, 1, want.size(), f);
    if (got != want.size() || std::memcmp(header, want.data(), want.size()) != 0) {
        std::printf("%s: header is not \"P6\\n%u %u\\n255\\n\"\n", path, width, height);
        std::fclose(f);
        return false;
    }
    rgb.assign(size_t{width} * height * 3, 0);
    const size_t n = std::fread(rgb.data(), 1, rgb.size(), f);
    const int extra = std::fgetc(f);
    std::fclose(f);
    if (n != rgb.size() || extra != EOF) {
        std::printf("%s: %zu pixel bytes%s, expected %zu\n", path, n,
                    extra != EOF ? " and more" : "", rgb.size());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fputs("Usage: frame-check WIDTH HEIGHT FILE [OTHER_FILE]\n", stderr);
        return 2;
    }
    const unsigned width = static_cast<unsigned>(std::stoul(argv[1]));
    const unsigned height = static_cast<unsigned>(std::stoul(argv[2]));
    std::vector<unsigned char> rgb;
    if (!read_ppm(argv[3], width, height, rgb))
        return 1;
    std::vector<uint32_t> background(size_t{width} * height);
    fill_background(Canvas{background.data(), width, height, width});

    unsigned x0 = width, y0 = height, x1 = 0, y1 = 0;
    size_t differing = 0;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const size_t i = size_t{y} * width + x;
            const uint32_t b = background[i];
            const unsigned char* p = &rgb[3 * i];
            if (p[0] == ((b >> 16) & 0xFF) && p[1] == ((b >> 8) & 0xFF) && p[2] == (b & 0xFF))
                continue;
            ++differing;
            if (x < x0)
                x0 = x;
            if (y < y0)
                y0 = y;
            if (x + 1 > x1)
                x1 = x + 1;
            if (y + 1 > y1)
                y1 = y + 1;
        }
    if (differing == 0) {
        std::printf("%s: only the background, no cube\n", argv[3]);
        return 1;
    }
    const double frame_area = double(width) * height;
    const double box_area = double(x1 - x0) * (y1 - y0);
    const double cx = (x0 + x1) / 2.0, cy = (y0 + y1) / 2.0;
    std::printf("%s: %zu pixels differ from the background, in [%u,%u)x[%u,%u) "
                "(%.1f%% of the frame, %.1f%% of that box filled)\n",
                argv[3], differing, x0, x1, y0, y1, 100.0 * box_area / frame_area,
                100.0 * differing / box_area);
    bool ok = true;
    if (box_area < 0.02 * frame_area || box_area > 0.7 * frame_area) {
        std::printf("  the changed region is not the size of a cube\n");
        ok = false;
    }
    if (differing < 0.3 * box_area) {
        std::printf("  the changed pixels are scattered, not one solid object\n");
        ok = false;
    }
    if (cx < 0.3 * width || cx > 0.7 * width || cy < 0.3 * height || cy > 0.7 * height) {
        std::printf("  the changed region is not in the middle of the screen\n");
        ok = false;
    }
    if (argc == 5) {
        std::vector<unsigned char> other;
        if (!read_ppm(argv[4], width, height, other))
            return 1;
        if (other == rgb) {
            std::printf("  %s and %s are the same picture: the cube did not move\n", argv[3],
                        argv[4]);
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
