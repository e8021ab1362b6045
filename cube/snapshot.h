// PPM snapshots of XRGB8888 pixels: the only files corvalith-cube writes.
#pragma once

#include <cstdint>

namespace cube {

// Scene times of the three snapshots a, b and c, in seconds.
inline constexpr double snapshot_times[3] = {1.0, 2.4, 4.3};

// Writes width x height pixels (rows stride pixels apart) as a raw P6 PPM file
// "<directory>/cube-<'a'+index>.ppm" and prints "Snapshot <path>" on stdout.
// Returns 0, or -1 with errno as the failing step set it. A failure never
// removes the file: whatever was written stays. An empty directory fails with
// ENOENT before anything is opened, as opening an empty path does.
int save_snapshot(const char* directory, uint32_t index, const uint32_t* pixels, uint32_t width,
                  uint32_t height, uint32_t stride);

} // namespace cube
