/*
 * Draws three cube frames at 960 x 540 into memory, each planned by plan_frame at its
 * snapshot_times entry and drawn band by band on the calling thread, and saves each as a snapshot
 * in directory. Returns 0, or 1 after perror when an allocation or a save fails.
 */
#include "headless.h"

#include "background.h"
#include "owners.h"
#include "render.h"
#include "snapshot.h"
#include "standard_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cube {
namespace {

constexpr uint32_t frame_width = 960;
constexpr uint32_t frame_height = 540;
// Bytes of one buffer: 960 * 540 pixels of 4 bytes each, 2,073,600.
constexpr size_t frame_bytes = size_t{frame_width} * frame_height * sizeof(uint32_t);

using PixelBlock = Allocation<uint32_t>;

} // namespace

int run_headless(const char* directory) {
    PixelBlock scene(static_cast<uint32_t*>(std::malloc(frame_bytes)));
    PixelBlock background(static_cast<uint32_t*>(std::malloc(frame_bytes)));
    // On this return, whichever buffer was allocated is freed by its owner.
    if (!scene || !background) {
        std::perror("allocate headless buffers");
        return 1;
    }

    fill_background(Canvas{background.get(), frame_width, frame_height, frame_width});
    std::memcpy(scene.get(), background.get(), frame_bytes);

    // Each frame is drawn over the one before, band after band straight into
    // the scene's rows.
    FramePlan plan;
    DirtyRect dirty{0, 0, 0, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        plan_frame(plan, background.get(), frame_width, frame_height, snapshot_times[i], dirty,
                   nullptr, max_band_rows);
        BandRows drawn;
        for (size_t b = 0; b < plan.band_count; ++b)
            draw_band(plan, b, scene.get() + size_t(band_first_row(plan, b)) * frame_width,
                      frame_width, drawn);
        if (save_snapshot(directory, i, scene.get(), frame_width, frame_height, frame_width) != 0) {
            std::perror("save headless snapshot");
            return 1;
        }
    }

    print_output("Rendered three %ux%u cube frames in memory\n", frame_width, frame_height);
    return 0;
}

} // namespace cube
