// The colour packing: an 8-bit intensity scaled into one field of a pixel.

#include "framebuffer.h"

#include <gtest/gtest.h>

using namespace io;

namespace {

struct ChannelCase {
    uint32_t value;
    fb_bitfield field;
    uint32_t bits;
};

TEST(Channel, ScalesToTheNearestStepAndRefusesFieldsItCannotFill) {
    const ChannelCase cases[] = {
        {255, {0, 8, 0}, 0xFF},      {255, {11, 5, 0}, 0x1F << 11},
        {0, {11, 5, 0}, 0},          {220, {5, 6, 0}, 54 << 5},
        {220, {11, 5, 0}, 27 << 11}, {25, {10, 5, 0}, 3 << 10}, // 3.04 steps: down to 3
        {70, {0, 5, 0}, 9},                                     // 8.51 steps: up to 9
        {128, {0, 1, 0}, 1}, // one-bit field: half and above is set
        {127, {0, 1, 0}, 0},         {255, {24, 8, 0}, 0xFF000000u}, // the highest field that fits
        {255, {25, 7, 0}, 0},                                        // offset over 24
        {255, {0, 0, 0}, 0},                                         // no width
        {255, {0, 9, 0}, 0},                                         // wider than 8 bits
        {255, {0, 8, 1}, 0},                                         // reversed bit order
    };
    for (const ChannelCase& c : cases)
        EXPECT_EQ(channel(c.value, c.field), c.bits)
            << c.value << " in offset " << c.field.offset << " length " << c.field.length
            << " msb_right " << c.field.msb_right;
}

} // namespace
