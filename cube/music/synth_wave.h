// Wave shapes, level envelopes and the noise source of the synthesizer. A phase
// is an unsigned 32-bit value, 2^32 being one full cycle. Every value here is
// a signed 32-bit quantity small enough that the voices' products stay far
// inside int32 (largest: 96 * 32769).
#pragma once

#include <cstdint>

constexpr uint32_t synth_noise_seed = 0x63F4A1D7u;

// Triangle from -32769 at phase 0 up to 32767 at half a cycle. The centring
// subtraction is done on a signed value so that it cannot wrap.
constexpr int32_t tri(uint32_t phase) {
    const int32_t x = static_cast<int32_t>(phase >> 16) - 32768;
    return 32767 - 2 * (x < 0 ? -x : x);
}

// Pulse wave, high for 0x58000000 / 2^32 = 34.375 % of the cycle.
constexpr int32_t pulse(uint32_t phase) {
    return phase <= 0x57FFFFFFu ? 24575 : -18560;
}

// Square plus twice the triangle, scaled back by a third.
constexpr int32_t lead_wave(uint32_t phase) {
    const int32_t square = (phase & 0x80000000u) ? -24000 : 24000;
    return (square + 2 * tri(phase)) / 3;
}

// Level (0 to 96) of a voice that ends at frame end_pos of its step, for
// pos < end_pos: a 96-frame rise and hold, then a fall over the last 767 frames.
constexpr int32_t rise_fall(int32_t pos, int32_t end_pos) {
    const int32_t left = end_pos - pos;
    if (left <= 767)
        return left * 96 / 768;
    return pos < 96 ? pos : 96;
}

// Level of a hat of length frames at pos < length; peaks at pos 96.
constexpr uint32_t hat_level(uint32_t pos, uint32_t length) {
    return (pos < 96 ? pos : 96u) * (length - pos) / 768u;
}

// One xorshift32 step.
constexpr uint32_t noise_next(uint32_t noise) {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    return noise;
}

// The noise sample (-32768 to 32767) of a noise state.
constexpr int32_t noise_value(uint32_t noise) {
    return static_cast<int32_t>(noise >> 16) - 32768;
}
