// The refresh rate of a display mode, as corvalith-io devices prints it.

#include "devices.h"

#include <drm/drm_mode.h>
#include <gtest/gtest.h>

namespace {

TEST(RefreshRate, FromClockAndTotalsToTheNearestHundredth) {
    struct Case {
        const char* mode;
        uint32_t clock, htotal, vtotal, vscan, flags, vrefresh;
        uint64_t centihertz;
    };
    const Case cases[] = {
        // Exactly 60 Hz, and a DMT mode a little over it.
        {"640x480@60", 24480, 800, 510, 0, 0, 60, 6000},
        {"1024x768@60 DMT", 65000, 1344, 806, 0, 0, 60, 6000},
        // The television rate 60 / 1.001, which vrefresh rounds to 60.
        {"1920x1080@59.94", 148352, 2200, 1125, 0, 0, 60, 5994},
        {"1920x1080@50", 148500, 2640, 1125, 0, 0, 50, 5000},
        // 75.025 Hz rounds up to 75.03.
        {"75.025", 75025, 1000, 1000, 0, 0, 75, 7503},
        // An interlaced mode counts fields; a double-scanned one each line twice.
        {"1920x1080i", 74250, 2200, 1125, 0, DRM_MODE_FLAG_INTERLACE, 60, 6000},
        {"320x200 double-scanned", 12588, 400, 262, 0, DRM_MODE_FLAG_DBLSCAN, 60, 6006},
        {"three scans", 75600, 1000, 420, 3, 0, 60, 6000},
        // Without clock or totals, the driver's own figure.
        {"no clock", 0, 800, 525, 0, 0, 57, 5700},
        {"no totals", 25175, 0, 0, 0, 0, 60, 6000},
        // The widest figures the record holds do not overflow.
        {"widest", 0xFFFFFFFFu, 1, 1, 0, DRM_MODE_FLAG_INTERLACE, 0, 858993459000000u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(io::refresh_centihertz(c.clock, c.htotal, c.vtotal, c.vscan, c.flags, c.vrefresh),
                  c.centihertz)
            << c.mode;
}

} // namespace
