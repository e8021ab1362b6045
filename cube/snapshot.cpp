#include "snapshot.h"

#include "owners.h"
#include "standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace cube {

int save_snapshot(const char* directory, uint32_t index, const uint32_t* pixels, uint32_t width,
                  uint32_t height, uint32_t stride) {
    // An empty name names no directory (as an empty path names no file): it
    // must not become the root directory by the slash that follows it.
    if (directory[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    char path[4096];
    const int length = std::snprintf(path, sizeof path, "%s/cube-%c.ppm", directory,
                                     static_cast<char>('a' + index));
    if (length < 0)
        return -1;
    if (static_cast<size_t>(length) > sizeof path - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }

    // On a failure the row and then the file are released, keeping errno.
    std::unique_ptr<FILE, Release> file(std::fopen(path, "wb"));
    if (!file)
        return -1;

    // One byte at least, so a width of 0 cannot look like a failed allocation.
    const size_t row_bytes = static_cast<size_t>(width) * 3;
    Allocation<unsigned char> row(
        static_cast<unsigned char*>(std::malloc(row_bytes ? row_bytes : 1)));
    if (!row)
        return -1;

    if (std::fprintf(file.get(), "P6\n%u %u\n255\n", width, height) <= 0)
        return -1;

    unsigned char* out = row.get();
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t* src = pixels + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t p = src[x];
            out[3 * static_cast<size_t>(x)] = static_cast<unsigned char>(p >> 16);
            out[3 * static_cast<size_t>(x) + 1] = static_cast<unsigned char>(p >> 8);
            out[3 * static_cast<size_t>(x) + 2] = static_cast<unsigned char>(p);
        }
        if (std::fwrite(out, 3, width, file.get()) < width)
            return -1;
    }

    row.reset();
    if (std::fclose(file.release()) != 0)
        return -1;
    print_output("Snapshot %s\n", path);
    return 0;
}

} // namespace cube
