/*
 * Moves sticker colours through quarter turns: apply_turn rebuilds each sticker's grid point,
 * rotates the points in the turned layer and writes each one at its new face and position, and
 * stickers_after replays turn_sequence from initial_stickers.
 */
#include "scene.h"

int sticker_position(int f, const int p[3]) {
    const int a = f / 2;
    const int q1 = (a + 1) % 3;
    const int q2 = (a + 2) % 3;
    return 3 * (p[q1] + 1) + (p[q2] + 1);
}

void apply_turn(StickerState& state, Turn turn) {
    const int a = turn.axis;
    const int s = turn.layer;
    const int b = (a + 1) % 3;
    const int c = (a + 2) % 3;
    // Every read comes from this copy, because reading state while writing it would pick up
    // stickers already moved.
    const StickerState old = state;
    for (int f = 0; f < 6; ++f) {
        const int fa = f / 2;
        for (int i = 0; i < 9; ++i) {
            int p[3];
            p[fa] = (f % 2 == 0) ? 1 : -1;
            p[(fa + 1) % 3] = i / 3 - 1;
            p[(fa + 2) % 3] = i % 3 - 1;
            if (p[a] != s) {
                continue;
            }
            const int pb = p[b];
            const int pc = p[c];
            // Example: turn {1, 1} takes the +x centre of layer y = 1, p = (1, 1, 0), to (0, 1,
            // -1), which lands on face 5.
            p[b] = -s * pc;
            p[c] = s * pb;
            const int g = (fa == a) ? a : (fa == c) ? b : c;
            const int face = (p[g] < 0) ? 2 * g + 1 : 2 * g;
            const int pos = 3 * (p[(g + 1) % 3] + 1) + (p[(g + 2) % 3] + 1);
            state[static_cast<size_t>(9 * face + pos)] = old[static_cast<size_t>(9 * f + i)];
        }
    }
}

StickerState stickers_after(int steps) {
    StickerState state = initial_stickers;
    // Stops at turn_count whatever steps asks for, so a larger value replays the whole sequence.
    for (int n = 0; n < steps && n < static_cast<int>(turn_count); ++n) {
        apply_turn(state, turn_sequence[n]);
    }
    return state;
}
