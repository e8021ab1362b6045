#include "scene.h"

#include <gtest/gtest.h>

namespace {

StickerState layout(const char* text) {
    StickerState s{};
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') {
            s.at(n++) = static_cast<uint8_t>(*p - '0');
        }
    }
    EXPECT_EQ(n, s.size());
    return s;
}

TEST(Scene, FirstTurnAlone) {
    EXPECT_EQ(stickers_after(1),
              layout("4 4 4 0 0 3 2 2 2 | 3 5 5 1 1 2 3 5 5 | 5 5 0 2 2 0 2 2 0 |"
                     "4 4 1 3 3 1 3 3 1 | 1 4 1 1 4 1 2 4 5 | 0 5 0 0 5 0 3 3 4"));
}

TEST(Scene, AllSixTurns) {
    EXPECT_EQ(stickers_after(6),
              layout("3 0 1 5 0 3 0 0 5 | 4 1 1 3 1 4 0 2 1 | 3 5 4 1 2 3 3 2 2 |"
                     "0 4 4 5 3 4 2 4 2 | 5 2 5 3 4 0 4 1 0 | 3 5 5 1 5 2 1 0 2"));
}

TEST(Scene, NoTurnIsTheInitialLayout) {
    EXPECT_EQ(stickers_after(0), initial_stickers);
}

TEST(Scene, EveryLayerTurnIsAQuarterTurn) {
    // Four quarter turns of any layer give the layout back, fewer do not, and
    // the centre stickers never move.
    for (int axis = 0; axis < 3; ++axis) {
        for (int layer : {-1, 1}) {
            StickerState s = initial_stickers;
            for (int n = 1; n <= 4; ++n) {
                apply_turn(s, Turn{axis, layer});
                for (int f = 0; f < 6; ++f) {
                    EXPECT_EQ(s[static_cast<size_t>(9 * f + 4)], f);
                }
                if (n < 4) {
                    EXPECT_NE(s, initial_stickers) << "axis " << axis << " layer " << layer;
                }
            }
            EXPECT_EQ(s, initial_stickers) << "axis " << axis << " layer " << layer;
        }
    }
}

TEST(Scene, StickerPositionRowsAndColumns) {
    // x faces: row y, column z; y faces: row z, column x; z faces: row x, column y.
    const int p[3] = {1, -1, 0}; // x = 1, y = -1, z = 0
    EXPECT_EQ(sticker_position(0, p), 3 * 0 + 1);
    EXPECT_EQ(sticker_position(3, p), 3 * 1 + 2);
    const int q[3] = {-1, 1, 1};
    EXPECT_EQ(sticker_position(1, q), 3 * 2 + 2);
    EXPECT_EQ(sticker_position(2, q), 3 * 2 + 0);
    EXPECT_EQ(sticker_position(4, q), 3 * 0 + 2);
}

} // namespace
