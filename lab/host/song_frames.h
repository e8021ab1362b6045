// The song as the music thread renders it, one stereo frame a word, for the
// lab's host-side checks of loopback recordings.
#pragma once
#include "synth.h"

#include <cstddef>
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

// Where the song goes on after the recording `rec` broke off from it at
// recording frame `at` (song frame `p`): an underrun's silence and stale
// ring-buffer frames stand between the parts. The first recording frame after
// `at`, less than `window` frames on, from which 64 frames are the song's
// from `p` on; rec.size() when there is none.
inline size_t song_resumes(const std::vector<Frame>& rec, size_t at, const std::vector<Frame>& song,
                           size_t p, size_t window) {
    constexpr size_t probe = 64;
    for (size_t j = at + 1; j + probe <= rec.size() && p + probe <= song.size() && j < at + window;
         ++j) {
        size_t k = 0;
        while (k < probe && rec[j + k] == song[p + k])
            ++k;
        if (k == probe)
            return j;
    }
    return rec.size();
}
