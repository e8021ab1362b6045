// The song and its integer synthesizer: six voices rendered frame by frame into
// 48 kHz interleaved stereo, 16 bits per sample. No ALSA, no threads, no I/O.
#pragma once

#include "sample_rate.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t synth_max_chunk = 512; // frames per synth_render call, at most
constexpr uint32_t synth_fade_frames = 3000;

struct SynthState {
    uint32_t bass_phase;
    uint32_t arp_phase;
    uint32_t lead_phase;
    uint32_t kick_phase;
    uint32_t note_inc[96];
    uint32_t noise;
    uint32_t step;
    uint32_t tempo_acc;
    uint32_t pos;
    uint32_t fade_in;
};

// Resets the state to the start of the song and fills note_inc.
void synth_init(SynthState& state);

// Renders n frames (1..512) of normal play into out (2 * n samples, left first).
void synth_render(SynthState& state, int16_t* out, uint32_t n);

// Renders n frames of the stop fade; fade (1..3000) is the number of fade frames
// still to play when this chunk begins.
void synth_render(SynthState& state, int16_t* out, uint32_t n, uint32_t fade);

// Converts count 16-bit samples to S24_LE words (sample * 256 in 32 bits).
void to_s24(const int16_t* in, int32_t* out, size_t count);
