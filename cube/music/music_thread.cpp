// The playback thread: opens and configures the ALSA device, renders the song
// in chunks, writes them non-blocking, recovers from underruns, keeps the music
// clock anchored, and on a stop request fades out, drains briefly and closes.
#include "music.h"
#include "music_pcm.h"
#include "music_shared.h"
#include "sample_rate.h"
#include "synth.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr unsigned int pcm_channels = 2;
constexpr snd_pcm_uframes_t wanted_period = 2048;
constexpr snd_pcm_uframes_t wanted_buffer = 8192;
constexpr uint32_t chunk_frames = 512;
constexpr int wait_ms = 20;
constexpr double drain_limit = 0.25; // seconds from the stop request to the close

// A device plays no faster than real time, give or take its clock's error, so
// the frames it has accepted never run further ahead of the real time since it
// first accepted any than its buffer holds. One that takes frames at once and
// never fills (a null sink, a device that lies about its position) would
// otherwise have the thread render as fast as it can: the thread waits while
// it is more than a buffer, and 1/64 of the time elapsed for clock error, ahead.
constexpr double clock_error_allowance = 1.0 / 64;
constexpr double pace_wait_max = 0.02; // seconds; the stop request is read after each

// Everything the thread keeps for its whole life.
struct Playback {
    const char* device = nullptr;
    snd_pcm_t* pcm = nullptr;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    uint64_t frames_written = 0;
    uint32_t underruns = 0;
    uint32_t fade_left = synth_fade_frames;
    double deadline = 0;
    double buffer_seconds = 0; // the device's buffer
    double first_accept = 0;   // when the device first accepted frames; 0: not yet
};

enum class WriteResult { written, stop_seen, abandoned, fatal };

// alsa-lib's header declares snd_lib_error_set_local outside its extern "C"
// block, so C++ would call a mangled name that the library does not have:
// this reaches the C function itself.
extern "C" snd_local_error_handler_t
set_thread_alsa_handler(snd_local_error_handler_t handler) __asm__("snd_lib_error_set_local");

// alsa-lib reports some failures itself on standard error (a recovery that
// failed, a configuration it cannot read): the thread's reports of it go out
// as the thread's own lines do, so that a reader that stopped reading holds
// up nothing. The line is alsa-lib's own, written whole: "ALSA lib
// FILE:LINE:(FUNCTION) " and the message, ": " and the error's text when
// there is one, a newline. Installed as this thread's local handler, which
// takes exactly the lines alsa-lib prints by default: a process-wide handler
// would also be handed its debugging notes (a delay asked of a drained
// device, requests on a card that was pulled out), which it keeps quiet
// unless asked.
void alsa_message(const char* file, int line, const char* function, int err, const char* format,
                  va_list arguments) {
    char text[1024];
    constexpr size_t room = sizeof text - 1; // a newline always fits
    size_t used = 0;
    auto account = [&](int n) {
        if (n > 0)
            used += static_cast<size_t>(n);
        if (used > room - 1)
            used = room - 1;
    };
    account(std::snprintf(text, room, "ALSA lib %s:%i:(%s) ", file, line, function));
    account(std::vsnprintf(text + used, room - used, format, arguments));
    if (err != 0)
        account(std::snprintf(text + used, room - used, ": %s", snd_strerror(err)));
    text[used] = '\n';
    text[used + 1] = '\0';
    music_message(text);
}

const void* frame_at(const Playback& p, const void* buffer, uint32_t frame) {
    if (p.format == SND_PCM_FORMAT_S24_LE)
        return static_cast<const int32_t*>(buffer) + 2 * frame;
    return static_cast<const int16_t*>(buffer) + 2 * frame;
}

void close_device(Playback& p) {
    snd_pcm_drop(p.pcm);
    snd_pcm_close(p.pcm);
    p.pcm = nullptr;
    clock_close();
}

// Writes n frames of buffer (in the device format), retrying on a full buffer
// and recovering from underruns. In normal play a stop request seen after a
// failed write abandons the chunk (stop_seen); while fading, the deadline does
// (abandoned). On fatal the device is already closed.
WriteResult write_chunk(Playback& p, const void* buffer, uint32_t n, bool fading) {
    uint32_t done = 0;
    while (done < n) {
        snd_pcm_sframes_t r = snd_pcm_writei(p.pcm, frame_at(p, buffer, done), n - done);
        if (r > 0) {
            if (p.frames_written == 0)
                p.first_accept = mono_now();
            p.frames_written += static_cast<uint64_t>(r);
            snd_pcm_sframes_t d = 0;
            if (snd_pcm_delay(p.pcm, &d) == 0)
                clock_update(p.frames_written, d < 0 ? 0 : static_cast<uint64_t>(d));
            done += static_cast<uint32_t>(r);
            continue;
        }
        if (!fading) {
            if (music_stop_asked())
                return WriteResult::stop_seen;
        } else if (mono_now() >= p.deadline) {
            return WriteResult::abandoned;
        }
        int e = static_cast<int>(r);
        if (r == 0 || r == -EAGAIN) {
            e = snd_pcm_wait(p.pcm, wait_ms);
            if (e >= 0)
                continue;
        }
        char line[128];
        if (e == -EPIPE) {
            p.underruns += 1;
            std::snprintf(line, sizeof line, "cube music: ALSA underrun %u\n", p.underruns);
            music_message(line);
        }
        int rc = snd_pcm_recover(p.pcm, e, 1);
        if (rc < 0) {
            std::snprintf(line, sizeof line, "cube music: playback: %s\n", snd_strerror(rc));
            music_message(line);
            close_device(p);
            return WriteResult::fatal;
        }
    }
    return WriteResult::written;
}

// The thread's chunk buffers: the synthesizer's 16-bit frames and, for an
// S24_LE device, the same frames widened.
struct Chunk {
    int16_t s16[2 * chunk_frames];
    int32_t s24[2 * chunk_frames];
};

// Renders n frames (of the stop fade when fade is not 0) and returns them in
// the device format.
const void* render_chunk(const Playback& p, SynthState& synth, Chunk& chunk, uint32_t n,
                         uint32_t fade) {
    if (fade != 0)
        synth_render(synth, chunk.s16, n, fade);
    else
        synth_render(synth, chunk.s16, n);
    if (p.format != SND_PCM_FORMAT_S24_LE)
        return chunk.s16;
    to_s24(chunk.s16, chunk.s24, 2 * n);
    return chunk.s24;
}

// Renders and writes the stop fade, then lets the device play what it holds
// until the deadline at most, and closes it.
void fade_and_close(Playback& p, SynthState& synth, Chunk& chunk) {
    while (p.fade_left != 0) {
        uint32_t n = p.fade_left < chunk_frames ? p.fade_left : chunk_frames;
        const void* out = render_chunk(p, synth, chunk, n, p.fade_left);
        if (write_chunk(p, out, n, true) == WriteResult::fatal)
            return;
        p.fade_left -= n;
    }
    for (;;) {
        if (mono_now() >= p.deadline)
            break;
        snd_pcm_sframes_t d = 0;
        if (snd_pcm_delay(p.pcm, &d) < 0 || d <= 0)
            break;
        timespec pause{0, 5000000};
        nanosleep(&pause, nullptr);
    }
    close_device(p);
}

// Seconds the thread should wait before it writes more: how far the frames
// accepted are ahead of the most a device can have taken by now.
double time_ahead(const Playback& p) {
    if (p.frames_written == 0)
        return 0;
    const double elapsed = mono_now() - p.first_accept;
    const double limit = elapsed * (1 + clock_error_allowance) + p.buffer_seconds;
    const double ahead = static_cast<double>(p.frames_written) / sample_rate - limit;
    return ahead > 0 ? ahead : 0;
}

// During the set-up: when the thread is to end already (music_start gave up
// waiting), closes the device unused and returns true.
bool given_up(Playback& p) {
    if (!music_stop_asked())
        return false;
    snd_pcm_close(p.pcm);
    return true;
}

void play(Playback& p, const char* start_line) {
    SynthState synth;
    synth_init(synth);
    Chunk chunk;
    if (!signal_playing(start_line)) {
        snd_pcm_close(p.pcm);
        return;
    }

    for (;;) {
        if (music_stop_asked()) {
            p.deadline = mono_now() + drain_limit;
            fade_and_close(p, synth, chunk);
            return;
        }
        const double ahead = time_ahead(p);
        if (ahead > 0) {
            const double wait = ahead < pace_wait_max ? ahead : pace_wait_max;
            timespec pause{0, static_cast<long>(wait * 1e9) + 1};
            nanosleep(&pause, nullptr);
            continue;
        }
        const void* out = render_chunk(p, synth, chunk, chunk_frames, 0);
        if (write_chunk(p, out, chunk_frames, false) == WriteResult::fatal)
            return;
    }
}

} // namespace

int configure_pcm(snd_pcm_t* pcm, snd_pcm_format_t format, snd_pcm_uframes_t* period,
                  snd_pcm_uframes_t* buffer) {
    *period = wanted_period;
    *buffer = wanted_buffer;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);

    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err < 0)
        return err;
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return err;
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, format)) < 0)
        return err;
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, pcm_channels)) < 0)
        return err;
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, sample_rate, 0)) < 0)
        return err;
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, period, nullptr)) < 0)
        return err;
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, buffer)) < 0)
        return err;
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0)
        return err;
    if ((err = snd_pcm_get_params(pcm, buffer, period)) < 0)
        return err;
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0)
        return err;
    if ((err = snd_pcm_sw_params_set_avail_min(pcm, sw, *period)) < 0)
        return err;
    if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw, *buffer)) < 0)
        return err;
    if ((err = snd_pcm_sw_params(pcm, sw)) < 0)
        return err;
    return 0;
}

const char* music_device() {
    const char* env = std::getenv("CORVALITH_CUBE_PCM");
    return env && env[0] != '\0' ? env : "hw:0,0";
}

namespace {

// The thread's set-up and play, up to its last report.
void run_music() {
    // Only this thread calls alsa-lib.
    set_thread_alsa_handler(alsa_message);
    Playback p;
    p.device = music_device();

    // The thread's set-up messages, printed only while music_start still
    // waits for them. (A device name of thousands of characters is cut
    // short.)
    char line[4096];
    int err = snd_pcm_open(&p.pcm, p.device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        std::snprintf(line, sizeof line, "cube music: open %s: %s\n", p.device, snd_strerror(err));
        signal_failed(line);
        return;
    }
    // The open may have taken long enough for the program to be on its way
    // out (music_start gave up): then the device is closed unused.
    if (given_up(p))
        return;

    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    p.format = SND_PCM_FORMAT_S16_LE;
    if (configure_pcm(p.pcm, p.format, &period, &buffer) < 0) {
        p.format = SND_PCM_FORMAT_S24_LE;
        err = configure_pcm(p.pcm, p.format, &period, &buffer);
        if (err < 0) {
            std::snprintf(line, sizeof line,
                          "cube music: %s rejected 48000 Hz stereo S16_LE/S24_LE: %s\n", p.device,
                          snd_strerror(err));
            snd_pcm_close(p.pcm);
            signal_failed(line);
            return;
        }
    }
    if (given_up(p))
        return;
    // Printed by signal_playing, only when the music plays.
    std::snprintf(line, sizeof line,
                  "cube music: %s, %s, %d Hz stereo, period=%lu buffer=%lu frames\n", p.device,
                  snd_pcm_format_name(p.format), static_cast<int>(sample_rate), period, buffer);

    p.buffer_seconds = static_cast<double>(buffer) / sample_rate;
    play(p, line);
}

} // namespace

void* music_thread(void*) {
    run_music();
    signal_ended();
    return nullptr;
}
