// The integer synthesizer: bass, arpeggio and lead oscillators plus kick, snare
// and hat, mixed into stereo with fixed per-voice divisors. Every sample is
// computed with signed 32-bit integers and truncating division; floating point
// is used only to fill the note table.
//
// Ranges, which keep every product and sum inside int32: oscillator values lie
// in -32769..32767, levels in 0..96, so a voice product is at most 3,145,824 in
// magnitude. After the divisions the worst-case left sum is 4681 (bass) + 3071
// (arpeggio) + 2487 (lead) + 4096 (kick or snare) = 14335, the right one less;
// the fade products reach at most 14335 * 5999 and 14335 * 3000.
#include "synth.h"

#include "song.h"
#include "synth_wave.h"

#include <cmath>

namespace {

constexpr uint32_t tempo_step = 528;              // steps per minute
constexpr uint32_t tempo_full = 60 * sample_rate; // frames per minute
constexpr int32_t start_fade_frames = 6000;

constexpr int32_t bass_end = 5094;
constexpr int32_t lead_end = 5014;
constexpr int32_t kick_high_end = 1900; // first part of the kick, note 36
constexpr int32_t kick_end = 3400;      // then note 28 until here
constexpr int32_t snare_end = 2200;

constexpr uint32_t kick_high_note = 36;
constexpr uint32_t kick_low_note = 28;

// What the voices play during one step, looked up when the step changes.
struct StepVoices {
    uint32_t bass_inc;
    uint32_t arp_inc;
    int32_t arp_length;
    bool lead;
    uint32_t lead_inc;
    Drum drum;
    uint32_t hat_length;
};

StepVoices voices_of(const SynthState& state) {
    const uint32_t step = state.step & 255;
    StepVoices v{};
    v.bass_inc = state.note_inc[bass_note(step)];
    v.arp_inc = state.note_inc[arp_note(step)];
    v.arp_length = static_cast<int32_t>(arp_length(step));
    const int32_t lead = lead_note(step);
    v.lead = lead >= 0;
    v.lead_inc = v.lead ? state.note_inc[lead] : 0;
    v.drum = drum_of(step);
    v.hat_length = hat_length(step);
    return v;
}

// Renders n frames; when fading, fade is the stop-fade multiplier of the first
// frame, lowered by one per frame down to 0.
void render(SynthState& state, int16_t* out, uint32_t n, bool fading, uint32_t fade) {
    StepVoices v = voices_of(state);
    uint32_t voices_step = state.step;
    int32_t stop_gain = static_cast<int32_t>(fade);

    for (uint32_t i = 0; i < n; ++i) {
        if (state.step != voices_step) {
            v = voices_of(state);
            voices_step = state.step;
        }
        const int32_t pos = static_cast<int32_t>(state.pos);
        int32_t left = 0;
        int32_t right = 0;

        // Bass and arpeggio oscillators run on every frame.
        state.bass_phase += v.bass_inc;
        state.arp_phase += v.arp_inc;
        if (pos < bass_end) {
            const int32_t b = tri(state.bass_phase) * rise_fall(pos, bass_end) / 672;
            left = b;
            right = b;
            if (pos < v.arp_length) {
                const int32_t t = rise_fall(pos, v.arp_length) * pulse(state.arp_phase);
                left = b + t / 768;
                right = b + t / 1440;
            }
        }

        if (v.lead) {
            state.lead_phase += v.lead_inc;
            if (pos < lead_end) {
                const int32_t l = lead_wave(state.lead_phase) * rise_fall(pos, lead_end);
                left += l / 1152;
                right += l / 768;
            }
        }

        state.noise = noise_next(state.noise);
        const int32_t noise = noise_value(state.noise);

        switch (v.drum) {
        case Drum::kick: {
            int32_t level = -1;
            if (pos < kick_high_end) {
                state.kick_phase += state.note_inc[kick_high_note];
                level = pos < 96 ? pos : 96;
            } else {
                state.kick_phase += state.note_inc[kick_low_note];
                if (pos < kick_end)
                    level = rise_fall(pos, kick_end);
            }
            if (level >= 0) {
                const int32_t k = level * tri(state.kick_phase);
                left += k / 768;
                right += k / 960;
            }
            break;
        }
        case Drum::snare:
            if (pos < snare_end) {
                const int32_t d = rise_fall(pos, snare_end) * noise;
                left += d / 768;
                right += d / 960;
            }
            break;
        case Drum::hat:
            if (state.pos < v.hat_length) {
                // The level is at most 80: a signed product with the noise.
                const int32_t level = static_cast<int32_t>(hat_level(state.pos, v.hat_length));
                const int32_t h = level * noise;
                left += h / 2304;
                right += h / 2880;
            }
            break;
        }

        if (state.fade_in < static_cast<uint32_t>(start_fade_frames)) {
            const int32_t gain = static_cast<int32_t>(state.fade_in);
            left = left * gain / start_fade_frames;
            right = right * gain / start_fade_frames;
            state.fade_in += 1;
        }

        if (fading) {
            left = left * stop_gain / static_cast<int32_t>(synth_fade_frames);
            right = right * stop_gain / static_cast<int32_t>(synth_fade_frames);
            if (stop_gain > 0)
                stop_gain -= 1;
        }

        // The sums stay below 14,400 in magnitude: the low 16 bits are the value.
        out[2 * i] = static_cast<int16_t>(left);
        out[2 * i + 1] = static_cast<int16_t>(right);

        const uint32_t acc = state.tempo_acc + tempo_step;
        if (acc >= tempo_full) {
            state.tempo_acc = acc - tempo_full;
            state.step = (state.step + 1) & 255;
            state.pos = 0;
        } else {
            state.tempo_acc = acc;
            state.pos += 1;
        }
    }
}

} // namespace

void synth_init(SynthState& state) {
    state = SynthState{};
    state.noise = synth_noise_seed;
    for (int k = 0; k < 96; ++k) {
        const double inc = std::pow(2.0, (k - 69) / 12.0) * 440.0 * 4294967296.0 / sample_rate;
        state.note_inc[k] = static_cast<uint32_t>(inc);
    }
}

void synth_render(SynthState& state, int16_t* out, uint32_t n) {
    render(state, out, n, false, 0);
}

void synth_render(SynthState& state, int16_t* out, uint32_t n, uint32_t fade) {
    render(state, out, n, true, fade);
}

void to_s24(const int16_t* in, int32_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<int32_t>(in[i]) * 256;
}
