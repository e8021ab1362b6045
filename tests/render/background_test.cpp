/*
 * Checks fill_background against pinned output and against the canvas rules it has to keep. Every
 * test draws into a buffer prefilled with a word whose top byte is set, either a packed vector or
 * a GuardedCanvas. Known pixels and the first stars are compared on a 960 x 540 image. Other tests
 * prove that every pixel is written with its top byte clear, that a wider stride changes nothing,
 * and that tiny canvases stay inside their bounds.
 */
#include "background.h"
#include "guarded_canvas.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The prefill of 0xFFFFFFFF has its top byte set, so a pixel that fill_background skips can be
// told apart from one it wrote. Stride equals width, so the returned vector is the image with no
// padding.
std::vector<uint32_t> background_image(uint32_t width, uint32_t height) {
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height, 0xFFFFFFFFu);
    fill_background(Canvas{pixels.data(), width, height, width});
    return pixels;
}

TEST(Background, KnownPixelsOf960x540) {
    const std::vector<uint32_t> image = background_image(960, 540);
    struct Case {
        uint32_t x;
        uint32_t y;
        uint32_t colour;
    };
    const Case cases[] = {
        {480, 361, 0x171438}, // glow centre, on the horizon row (sky)
        {0, 0, 0x050716},     {959, 0, 0x050716},
        {480, 0, 0x060717},   {480, 362, 0x161337}, // first floor row, centre grid line
        {0, 539, 0x111B46},                         // cross line
        {480, 539, 0x151D4D},
    };
    for (const Case& c : cases) {
        // With stride equal to width, pixel (x, y) sits at y * 960 + x; for example (480, 361) is
        // index 347040.
        EXPECT_EQ(image[static_cast<size_t>(c.y) * 960 + c.x], c.colour)
            << "pixel (" << c.x << ", " << c.y << ")";
    }
}

TEST(Background, FirstStarsOf960x540) {
    const std::vector<uint32_t> image = background_image(960, 540);
    struct Star {
        uint32_t x;
        uint32_t y;
        uint32_t colour;
    };
    const Star stars[] = {
        {192, 5, 0x91BACE},   {701, 219, 0x435A84}, {648, 49, 0x435A84},
        {677, 194, 0x435A84}, {167, 206, 0x435A84},
    };
    for (const Star& s : stars) {
        EXPECT_EQ(image[static_cast<size_t>(s.y) * 960 + s.x], s.colour)
            << "star at (" << s.x << ", " << s.y << ")";
    }
}

TEST(Background, EveryPixelWrittenAndTopByteClear) {
    const std::vector<uint32_t> image = background_image(960, 540);
    for (size_t i = 0; i < image.size(); ++i) {
        // ASSERT rather than EXPECT, so one unwritten pixel stops the loop instead of reporting up
        // to 518400 failures.
        ASSERT_EQ(image[i] & 0xFF000000u, 0u) << "pixel index " << i;
    }
}

TEST(Background, StrideWiderThanWidthGivesSameImageAndLeavesGapAlone) {
    const uint32_t width = 320;
    const uint32_t height = 180;
    const std::vector<uint32_t> plain = background_image(width, height);
    // GuardedCanvas rows are width + 5 words apart, so this drawing runs at a stride of 325
    // against the packed 320 of plain.
    GuardedCanvas guarded(width, height);
    fill_background(guarded.canvas());
    EXPECT_TRUE(guarded.guards_intact());
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            ASSERT_EQ(guarded.at(x, y), plain[static_cast<size_t>(y) * width + x])
                << "pixel (" << x << ", " << y << ")";
        }
    }
    // Same size, same image.
    EXPECT_EQ(background_image(width, height), plain);
}

TEST(Background, TinyCanvasesAreFilledWithoutStars) {
    // Too narrow or too low for the star field: drawn without it, nothing
    // outside the image is touched.
    const uint32_t sizes[][2] = {{0, 0}, {0, 7}, {7, 0}, {1, 1}, {2, 9},
                                 {3, 4}, {9, 4}, {2, 2}, {3, 5}};
    for (const auto& size : sizes) {
        // Prefilled with a top byte set so that an unwritten pixel fails the check below; colours
        // are not pinned at these sizes.
        GuardedCanvas guarded(size[0], size[1], 0xFFFFFFFFu);
        fill_background(guarded.canvas());
        EXPECT_TRUE(guarded.guards_intact()) << size[0] << "x" << size[1];
        for (uint32_t y = 0; y < size[1]; ++y) {
            for (uint32_t x = 0; x < size[0]; ++x) {
                EXPECT_EQ(guarded.at(x, y) & 0xFF000000u, 0u)
                    << size[0] << "x" << size[1] << " pixel (" << x << ", " << y << ")";
            }
        }
    }
}

TEST(Background, SmallestCanvasWithStarsPutsThemInRowOne) {
    // 3 x 5: horizon 3, so every star lands on (1, 1); the last one is dim.
    GuardedCanvas guarded(3, 5);
    fill_background(guarded.canvas());
    EXPECT_TRUE(guarded.guards_intact());
    EXPECT_EQ(guarded.at(1, 1), 0x435A84u);
}

} // namespace
