// The checksums that pin the pictures and the song across the tests, and the
// hash they are taken with: FNV-1a 64 over bytes. A change of the renderer's
// or the synthesizer's arithmetic, of the scene or of the song shows here;
// the native and the cross builds must both match.
#pragma once

#include <cstddef>
#include <cstdint>

// FNV-1a 64, fed one byte at a time.
struct Fnv1a64 {
    uint64_t hash = 0xCBF29CE484222325ull;
    void add(uint8_t byte) {
        hash ^= byte;
        hash *= 0x100000001B3ull;
    }
};

// Pixels as XRGB8888 words, each lowest byte first.
inline uint64_t fnv1a64_words(const uint32_t* words, size_t count) {
    Fnv1a64 h;
    for (size_t i = 0; i < count; ++i) {
        for (int shift = 0; shift < 32; shift += 8)
            h.add(static_cast<uint8_t>(words[i] >> shift));
    }
    return h.hash;
}

// Samples as S16_LE bytes, the sound device's byte order.
inline uint64_t fnv1a64_s16le(const int16_t* samples, size_t count) {
    Fnv1a64 h;
    for (size_t i = 0; i < count; ++i) {
        const auto v = static_cast<uint16_t>(samples[i]);
        h.add(static_cast<uint8_t>(v & 0xFF));
        h.add(static_cast<uint8_t>(v >> 8));
    }
    return h.hash;
}

// A 960 x 540 frame at scene time t, its pixels hashed with fnv1a64_words.
struct GoldenFrame {
    double t;
    uint64_t checksum;
};

// The three headless frames, rendered one after another into one target (the
// scene starting as the background), as the headless run renders them and
// saves them to cube-LETTER.ppm.
struct GoldenSnapshot {
    char letter;
    double t;
    uint64_t checksum;
};
inline constexpr GoldenSnapshot golden_headless_frames[] = {
    {'a', 1.0, 0x2b3d7bb0eed27a3eull},
    {'b', 2.4, 0x5ac28fd5c08cf962ull},
    {'c', 4.3, 0xdb086c66b87afae7ull},
};

// Single frames of the first hour, each on a fresh scene.
inline constexpr GoldenFrame golden_first_hour_frames[] = {
    {59.75, 0xb4ef603f55999804ull},
    {601.5, 0x43104e6759fb5240ull},
    {1800.25, 0xe0d3573b9dd31257ull},
    {2999.0 + 7.0 / 60.0, 0x1fdd2673604af88full},
    {3600.0 - 1.0 / 60.0, 0xe688b9a302b7ceddull},
    {3600.0, 0x20bd0cbe7b1cd550ull},
};

// The song's whole first loop from a fresh synthesizer, stereo S16_LE,
// hashed with fnv1a64_s16le.
inline constexpr uint64_t golden_song_first_loop = 0xb1a8bdbf79dfc838ull;
