// Device set-up of the playback thread.
#pragma once

#include <alsa/asoundlib.h>

// Negotiates interleaved stereo at exactly 48000 Hz in format, asking for a
// period of 2048 and a buffer of 8192 frames; period and buffer receive the
// sizes in force. Installs avail_min = period and start threshold = buffer.
// Returns 0, or the first negative ALSA error met.
int configure_pcm(snd_pcm_t* pcm, snd_pcm_format_t format, snd_pcm_uframes_t* period,
                  snd_pcm_uframes_t* buffer);

// The device the music plays on: CORVALITH_CUBE_PCM when it is set and not
// empty, else "hw:0,0".
const char* music_device();
