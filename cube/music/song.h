// The tune: three note tables and the per-step choice of what each voice plays.
// A step is one sixteenth of a bar; 16 steps make a section, 16 sections the
// 256-step loop. Note numbers count semitones, note 69 is 440 Hz.
#pragma once

#include <cstdint>

// Eight chords: element 0 is the bass root, elements 1 to 3 the arpeggio tones.
inline constexpr uint8_t chord_notes[8][4] = {
    {45, 57, 60, 64}, {41, 53, 57, 60}, {48, 60, 64, 67}, {43, 55, 59, 62},
    {45, 57, 60, 64}, {41, 53, 57, 64}, {48, 60, 64, 69}, {43, 55, 59, 65},
};

// The melody, indexed by step & 63; -1 is a rest for the whole step.
inline constexpr int8_t lead_notes[64] = {
    76, -1, -1, 72, 74, -1, 76, -1, 79, -1, 76, -1, 74, -1, 72, -1, //
    69, -1, 72, -1, 76, -1, -1, 77, 76, -1, 72, -1, -1, 69, -1, -1, //
    76, -1, 79, -1, 81, -1, 79, -1, 76, -1, 74, -1, 72, -1, 76, -1, //
    74, -1, 71, -1, 67, -1, -1, 71, 74, -1, 77, -1, 76, -1, 71, -1, //
};

// Which chord tone the arpeggio plays at each position of a section.
inline constexpr uint8_t arp_order[16] = {1, 3, 2, 3, 1, 2, 3, 2, 1, 3, 2, 3, 3, 2, 1, 2};

enum class Drum : uint8_t { kick, snare, hat };

constexpr uint32_t hat_long_frames = 740;
constexpr uint32_t hat_short_frames = 400;

constexpr uint32_t step_position(uint32_t step) {
    return step & 15;
}
constexpr uint32_t step_section(uint32_t step) {
    return (step >> 4) & 15;
}
constexpr const uint8_t* step_chord(uint32_t step) {
    return chord_notes[step_section(step) & 7];
}

// The root an octave down, except on positions 6 and 14.
constexpr uint32_t bass_note(uint32_t step) {
    const uint32_t p = step_position(step);
    const uint32_t root = step_chord(step)[0];
    return (p == 6 || p == 14) ? root : root - 12;
}

// A chord tone, an octave up in the second half of the loop.
constexpr uint32_t arp_note(uint32_t step) {
    const uint32_t note = step_chord(step)[arp_order[step_position(step)]];
    return step_section(step) >= 8 ? note + 12 : note;
}

// Frames the arpeggio sounds for, from the start of the step.
constexpr uint32_t arp_length(uint32_t step) {
    return (step & 1) ? 3027 : 2727;
}

// The lead's note, or -1 when it rests. Silent in the first and last section;
// an octave down except on the upper half of the bars of sections 12 to 15.
constexpr int32_t lead_note(uint32_t step) {
    const uint32_t s = step_section(step);
    const int32_t note = lead_notes[step & 63];
    if (s == 0 || s == 15 || note < 0)
        return -1;
    if ((step & 8) != 0 && s >= 12)
        return note;
    return note - 12;
}

// Kicks on the beats (and an extra one in the second half), snares on the
// backbeats, hats everywhere else.
constexpr Drum drum_of(uint32_t step) {
    const uint32_t p = step_position(step);
    if (p == 0 || p == 8 || (p == 10 && step_section(step) >= 8))
        return Drum::kick;
    if (p == 4 || p == 12)
        return Drum::snare;
    return Drum::hat;
}

// Length of the hat on a hat step: long on odd positions, short on even ones.
constexpr uint32_t hat_length(uint32_t step) {
    return (step_position(step) & 1) ? hat_long_frames : hat_short_frames;
}
