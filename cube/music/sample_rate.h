// The music's one sample rate: frames per second of the song, the synthesizer
// and the sound device.
#pragma once

#include <cstdint>

constexpr uint32_t sample_rate = 48000;
