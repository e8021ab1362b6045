// The song as the music thread renders it, one stereo frame a word, for the
// lab's host-side checks of loopback recordings.
#pragma once
#include "synth.h"

#include <cstdint>
#include <vector>

using Frame = uint32_t; // left | right << 16, as the bytes lie in the file

// The first `frames` frames of the song, from its start (rounded up to whole
// chunks).
inline std::vector<Frame> song_frames(size_t frames) {
    static SynthState state;
    synth_init(state);
    std::vector<Frame> out;
    int16_t chunk[2 * synth_max_chunk];
    while (out.size() < frames) {
        synth_render(state, chunk, synth_max_chunk);
        for (uint32_t i = 0; i < synth_max_chunk; ++i)
            out.push_back(static_cast<uint16_t>(chunk[2 * i]) |
                          static_cast<uint32_t>(static_cast<uint16_t>(chunk[2 * i + 1])) << 16);
    }
    return out;
}
