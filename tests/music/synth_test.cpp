// The song tables, the per-step voice choice, the wave shapes and the rendered
// stream of the integer synthesizer.
#include "golden.h"
#include "song.h"
#include "synth.h"
#include "synth_wave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The tempo accumulator gains 528 per frame and a step is 2,880,000, so global
// step k (not wrapped) begins at frame ceil(60000 k / 11).
uint64_t step_start_frame(uint64_t k) {
    return (60000 * k + 10) / 11;
}

const uint64_t loop_frames = step_start_frame(256); // 1,396,364 frames, 29.09 s

SynthState fresh_state() {
    SynthState s;
    synth_init(s);
    return s;
}

// Renders frames in chunks of the given sizes, used in turn.
std::vector<int16_t> render(SynthState& s, uint64_t frames,
                            const std::vector<uint32_t>& chunks = {512}) {
    std::vector<int16_t> out(2 * frames);
    uint64_t done = 0;
    for (size_t c = 0; done < frames; c = (c + 1) % chunks.size()) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunks[c], frames - done));
        synth_render(s, out.data() + 2 * done, n);
        done += n;
    }
    return out;
}

TEST(SynthInit, FillsTheNoteTableAndStartsAtTheTopOfTheSong) {
    SynthState s;
    std::fill(reinterpret_cast<unsigned char*>(&s), reinterpret_cast<unsigned char*>(&s + 1), 0xA5);
    synth_init(s);
    EXPECT_EQ(s.note_inc[69], 39370533u); // 440 Hz
    EXPECT_EQ(s.note_inc[36], 5852464u);
    EXPECT_EQ(s.note_inc[28], 3686821u);
    EXPECT_EQ(s.note_inc[0], 731558u); // 8.18 Hz
    EXPECT_EQ(s.noise, 0x63F4A1D7u);
    for (const uint32_t field : {s.bass_phase, s.arp_phase, s.lead_phase, s.kick_phase, s.step,
                                 s.tempo_acc, s.pos, s.fade_in})
        EXPECT_EQ(field, 0u);
}

TEST(SynthInit, NoteTableRisesByASemitoneAtEachEntry) {
    const SynthState s = fresh_state();
    for (int k = 1; k < 96; ++k) {
        // 2^(1/12) = 1.05946...: the ratio of neighbours, to within the truncation.
        const double ratio = double(s.note_inc[k]) / double(s.note_inc[k - 1]);
        EXPECT_NEAR(ratio, 1.0594630943592953, 1e-4) << "note " << k;
    }
}

TEST(SynthWave, ShapesAtTheirCorners) {
    struct Case {
        uint32_t phase;
        int32_t tri, pulse, lead;
    };
    const Case cases[] = {
        {0x00000000u, -32769, 24575, (24000 - 65538) / 3},
        {0x40000000u, -1, 24575, (24000 - 2) / 3},
        {0x57FFFFFFu, 12285, 24575, (24000 + 24570) / 3},
        {0x58000000u, 12287, -18560, (24000 + 24574) / 3},
        {0x7FFFFFFFu, 32765, -18560, (24000 + 65530) / 3},
        {0x80000000u, 32767, -18560, (-24000 + 65534) / 3},
        {0xC0000000u, -1, -18560, (-24000 - 2) / 3},
        {0xFFFFFFFFu, -32767, -18560, (-24000 - 65534) / 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tri(c.phase), c.tri) << std::hex << c.phase;
        EXPECT_EQ(pulse(c.phase), c.pulse) << std::hex << c.phase;
        EXPECT_EQ(lead_wave(c.phase), c.lead) << std::hex << c.phase;
    }
    // Truncation toward zero on the negative side: -41538 / 3 and -89534 / 3.
    EXPECT_EQ(lead_wave(0x00000000u), -13846);
    EXPECT_EQ(lead_wave(0xFFFFFFFFu), -29844);
}

TEST(SynthWave, EnvelopesRiseHoldAndFall) {
    struct Case {
        int32_t pos, end, level;
    };
    const Case cases[] = {
        {0, 5094, 0},     {1, 5094, 1},     {95, 5094, 95},  {96, 5094, 96},
        {4326, 5094, 96}, {4327, 5094, 95}, {5086, 5094, 1}, {5087, 5094, 0},
        {5093, 5094, 0},  {0, 700, 87},     {650, 700, 6},   {2000, 2200, 25},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rise_fall(c.pos, c.end), c.level) << c.pos << " of " << c.end;

    EXPECT_EQ(hat_level(0, hat_long_frames), 0u);
    EXPECT_EQ(hat_level(96, hat_long_frames), 80u);
    EXPECT_EQ(hat_level(96, hat_short_frames), 38u);
    EXPECT_EQ(hat_level(739, hat_long_frames), 0u);
    uint32_t peak_long = 0;
    uint32_t peak_short = 0;
    for (uint32_t pos = 0; pos < hat_long_frames; ++pos)
        peak_long = std::max(peak_long, hat_level(pos, hat_long_frames));
    for (uint32_t pos = 0; pos < hat_short_frames; ++pos)
        peak_short = std::max(peak_short, hat_level(pos, hat_short_frames));
    EXPECT_EQ(peak_long, 80u);
    EXPECT_EQ(peak_short, 38u);
}

TEST(SynthWave, NoiseIsXorshift32CentredOnZero) {
    EXPECT_EQ(noise_next(0x63F4A1D7u), 0x0E097C30u);
    EXPECT_EQ(noise_next(1u), 0x00042021u);
    EXPECT_EQ(noise_value(0x00000000u), -32768);
    EXPECT_EQ(noise_value(0x7FFFFFFFu), -1);
    EXPECT_EQ(noise_value(0x80000000u), 0);
    EXPECT_EQ(noise_value(0xFFFFFFFFu), 32767);
}

TEST(Song, VoicesChosenForEachStep) {
    constexpr int32_t rest = -1;
    struct Case {
        uint32_t step, bass, arp, arp_len;
        int32_t lead;
        Drum drum;
        uint32_t hat_len; // checked on hat steps only
    };
    const Case cases[] = {
        {0, 33, 57, 2727, rest, Drum::kick, 0},    {1, 33, 64, 3027, rest, Drum::hat, 740},
        {4, 33, 57, 2727, rest, Drum::snare, 0},   {6, 45, 64, 2727, rest, Drum::hat, 400},
        {7, 33, 60, 3027, rest, Drum::hat, 740},   {10, 33, 60, 2727, rest, Drum::hat, 400},
        {12, 33, 64, 2727, rest, Drum::snare, 0},  {14, 45, 57, 2727, rest, Drum::hat, 400},
        {16, 29, 53, 2727, 57, Drum::kick, 0},     {17, 29, 60, 3027, rest, Drum::hat, 740},
        {23, 29, 57, 3027, 65, Drum::hat, 740},    {26, 29, 57, 2727, 60, Drum::hat, 400},
        {36, 36, 60, 2727, 69, Drum::snare, 0},    {138, 33, 72, 2727, 64, Drum::kick, 0},
        {192, 33, 69, 2727, 64, Drum::kick, 0},    {199, 33, 72, 3027, rest, Drum::hat, 740},
        {200, 33, 69, 2727, 79, Drum::kick, 0},    {206, 45, 69, 2727, 72, Drum::hat, 400},
        {208, 29, 65, 2727, 57, Drum::kick, 0},    {216, 29, 65, 2727, 76, Drum::kick, 0},
        {225, 36, 81, 3027, rest, Drum::hat, 740}, {239, 36, 76, 3027, rest, Drum::hat, 740},
        {240, 31, 67, 2727, rest, Drum::kick, 0},  {254, 43, 67, 2727, rest, Drum::hat, 400},
        {255, 31, 71, 3027, rest, Drum::hat, 740},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step);
        EXPECT_EQ(bass_note(c.step), c.bass);
        EXPECT_EQ(arp_note(c.step), c.arp);
        EXPECT_EQ(arp_length(c.step), c.arp_len);
        EXPECT_EQ(lead_note(c.step), c.lead);
        EXPECT_EQ(drum_of(c.step), c.drum);
        if (c.drum == Drum::hat) {
            EXPECT_EQ(hat_length(c.step), c.hat_len);
        }
    }
}

TEST(Song, RangesOverTheWholeLoop) {
    uint32_t lowest = 255, highest = 0;
    int32_t lead_highest = -1;
    for (uint32_t step = 0; step < 256; ++step) {
        lowest = std::min({lowest, bass_note(step), arp_note(step)});
        highest = std::max({highest, bass_note(step), arp_note(step)});
        const int32_t lead = lead_note(step);
        lead_highest = std::max(lead_highest, lead);
        if (lead >= 0)
            lowest = std::min(lowest, uint32_t(lead));
        if (step < 16 || step >= 240) {
            EXPECT_EQ(lead, -1) << "step " << step;
        }
    }
    // All inside the 96-entry note table.
    EXPECT_EQ(lowest, 29u);
    EXPECT_EQ(highest, 81u);
    EXPECT_EQ(lead_highest, 79);
}

// One frame from a hand-made state: note_inc is all zero, so the phases hold
// still and the oscillators sit where the case puts them; the start fade is over.
struct FrameCase {
    const char* what;
    uint32_t step, pos, bass_phase, arp_phase, lead_phase, kick_phase, noise;
    int16_t left, right;
};

TEST(SynthRender, OneFrameOfEachVoiceFromAKnownState) {
    const FrameCase cases[] = {
        // Bass 32767 * 96 / 672 = 4681; arpeggio 96 * -18560 = -1781760, / 768 = -2320,
        // / 1440 = -1237; short hat level 38 times noise -14467 (state 0xDEADBEEF
        // advances to 0x477D20B7) = -549746, / 2304 = -238, / 2880 = -190.
        {"short hat", 10, 96, 0x80000000u, 0x58000000u, 0, 0, 0xDEADBEEFu, 4681 - 2320 - 238,
         4681 - 1237 - 190},
        // Bass -32769 * 96 / 672 = -4681; arpeggio 90 * 24575 = 2211750, / 768 = 2879,
        // / 1440 = 1535; snare 25 times noise -29175 = -729375, / 768 = -949, / 960 = -759.
        {"snare", 4, 2000, 0, 0, 0, 0, 0x63F4A1D7u, -4681 + 2879 - 949, -4681 + 1535 - 759},
        // Bass 32767 * 24 / 672 = 1170; the arpeggio (3027 frames) and the long hat are
        // over; lead (24000 - 2) / 3 = 7999 at level 14: 111986, / 1152 = 97, / 768 = 145.
        {"lead", 23, 4900, 0x80000000u, 0, 0x40000000u, 0, 1, 1170 + 97, 1170 + 145},
        // Bass 4681; kick on its low note, level 50 times -32769 = -1638450, / 768 =
        // -2133, / 960 = -1706 (toward zero).
        {"kick tail", 0, 3000, 0x80000000u, 0, 0, 0, 1, 4681 - 2133, 4681 - 1706},
        // The kick's first part: level min(pos, 96) = 40 times 32767 = 1310680, / 768 =
        // 1706, / 960 = 1365; bass level 40: -32769 * 40 / 672 = -1950; arpeggio
        // 40 * 24575 = 983000, / 768 = 1279, / 1440 = 682; lead (-24000 + 65534) / 3 =
        // 13844 at level 40: 553760, / 1152 = 480, / 768 = 721.
        {"kick head", 16, 40, 0, 0, 0x80000000u, 0x80000000u, 1, -1950 + 1279 + 480 + 1706,
         -1950 + 682 + 721 + 1365},
        // Past every voice's end: silence, whatever the oscillators hold.
        {"step tail", 138, 5094, 0x80000000u, 0, 0x80000000u, 0x80000000u, 1, 0, 0},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        SynthState s{};
        s.step = c.step;
        s.pos = c.pos;
        s.bass_phase = c.bass_phase;
        s.arp_phase = c.arp_phase;
        s.lead_phase = c.lead_phase;
        s.kick_phase = c.kick_phase;
        s.noise = c.noise;
        s.fade_in = 6000;
        int16_t out[2] = {0x7777, 0x7777};
        synth_render(s, out, 1);
        EXPECT_EQ(out[0], c.left);
        EXPECT_EQ(out[1], c.right);
        EXPECT_EQ(s.noise, noise_next(c.noise));
        EXPECT_EQ(s.pos, c.pos + 1);
    }
}

TEST(SynthRender, FirstFramesOfTheSong) {
    SynthState s = fresh_state();
    int16_t out[4] = {1, 1, 1, 1};
    synth_render(s, out, 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);

    // Frame 1 without the start fade: bass phase 2 * 4921316 gives tri -32469, level 1,
    // -32469 / 672 = -48; arpeggio phase 2 * 19685266 is high: 24575 / 768 = 31,
    // / 1440 = 17; kick phase 2 * 5852464 gives tri -32413: / 768 = -42, / 960 = -33.
    SynthState loud = fresh_state();
    loud.fade_in = 6000;
    synth_render(loud, out, 2);
    EXPECT_EQ(out[2], -48 + 31 - 42);
    EXPECT_EQ(out[3], -48 + 17 - 33);
    EXPECT_EQ(loud.bass_phase, 2 * 4921316u);
    EXPECT_EQ(loud.arp_phase, 2 * 19685266u);
    EXPECT_EQ(loud.kick_phase, 2 * 5852464u);
    EXPECT_EQ(loud.lead_phase, 0u);
}

TEST(SynthRender, StartFadeScalesTheFirst6000Frames) {
    SynthState faded = fresh_state();
    SynthState loud = fresh_state();
    loud.fade_in = 6000;
    const std::vector<int16_t> a = render(faded, 8000);
    const std::vector<int16_t> b = render(loud, 8000);
    EXPECT_EQ(faded.fade_in, 6000u);
    for (int32_t i = 0; i < 8000; ++i) {
        const int32_t gain = std::min(i, 6000);
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ(a[2 * i + ch], b[2 * i + ch] * gain / 6000) << "frame " << i << " ch " << ch;
    }
    // Frame 5999 is still scaled (by 5999 / 6000), frame 6000 is the first at full level.
    ASSERT_NE(b[2 * 5999], 0);
    EXPECT_NE(a[2 * 5999], b[2 * 5999]);
}

TEST(SynthRender, ChunkSizesDoNotChangeTheStream) {
    // 60,000 frames: 11 step changes, which land inside chunks of every size.
    SynthState s512 = fresh_state();
    const std::vector<int16_t> reference = render(s512, 60000);
    const std::vector<std::vector<uint32_t>> patterns = {{1}, {7}, {1, 511, 7, 300, 512, 13}};
    for (const auto& chunks : patterns) {
        SynthState s = fresh_state();
        const std::vector<int16_t> stream = render(s, 60000, chunks);
        EXPECT_TRUE(stream == reference) << "chunks starting with " << chunks[0];
        EXPECT_EQ(std::memcmp(&s, &s512, sizeof s), 0) << "chunks starting with " << chunks[0];
    }
}

TEST(SynthRender, StepsFollowTheTempoAccumulatorAcrossTwoLoops) {
    SynthState s = fresh_state();
    const uint64_t frames = step_start_frame(512) + 10;
    uint64_t global_step = 0;
    int16_t out[2];
    for (uint64_t j = 0; j < frames; ++j) {
        if (j == step_start_frame(global_step + 1))
            global_step += 1;
        const uint64_t start = step_start_frame(global_step);
        ASSERT_EQ(s.step, global_step & 255) << "frame " << j;
        ASSERT_EQ(s.pos, j - start) << "frame " << j;
        ASSERT_EQ(s.tempo_acc, 528 * j - 2880000 * global_step) << "frame " << j;
        synth_render(s, out, 1);
        // Every step begins and ends in silence: all levels are 0 at pos 0 and every
        // voice has ended by pos 5094.
        if (j >= 6000 && (j == start || j - start >= 5094)) {
            ASSERT_EQ(out[0], 0) << "frame " << j;
            ASSERT_EQ(out[1], 0) << "frame " << j;
        }
    }
    EXPECT_EQ(global_step, 512u);
    EXPECT_EQ(step_start_frame(1), 5455u); // the first step: pos 0 to 5454
    for (uint64_t k = 0; k < 512; ++k) {
        const uint64_t length = step_start_frame(k + 1) - step_start_frame(k);
        ASSERT_TRUE(length == 5454 || length == 5455) << "step " << k;
    }
}

TEST(SynthRender, LoopsFromStep255ToStep0WithEverythingCarriedOn) {
    SynthState s = fresh_state();
    render(s, loop_frames);
    EXPECT_EQ(s.step, 0u);
    EXPECT_EQ(s.pos, 0u);
    EXPECT_EQ(s.tempo_acc, 528 * loop_frames - 2880000ull * 256);
    EXPECT_EQ(s.fade_in, 6000u);

    // Each oscillator moved by its note's increment on every frame it runs.
    const SynthState init = fresh_state();
    uint32_t bass = 0, arp = 0, lead = 0, kick = 0, noise = 0x63F4A1D7u;
    for (uint32_t k = 0; k < 256; ++k) {
        const uint32_t length = uint32_t(step_start_frame(k + 1) - step_start_frame(k));
        bass += init.note_inc[bass_note(k)] * length;
        arp += init.note_inc[arp_note(k)] * length;
        if (lead_note(k) >= 0)
            lead += init.note_inc[lead_note(k)] * length;
        if (drum_of(k) == Drum::kick)
            kick += init.note_inc[36] * 1900 + init.note_inc[28] * (length - 1900);
    }
    for (uint64_t j = 0; j < loop_frames; ++j)
        noise = noise_next(noise);
    EXPECT_EQ(s.bass_phase, bass);
    EXPECT_EQ(s.arp_phase, arp);
    EXPECT_EQ(s.lead_phase, lead);
    EXPECT_EQ(s.kick_phase, kick);
    EXPECT_EQ(s.noise, noise);

    // No second start fade: the same state with the fade armed again comes out
    // scaled, the real one at full level.
    SynthState refaded = s;
    refaded.fade_in = 0;
    const std::vector<int16_t> played = render(s, 6000);
    const std::vector<int16_t> scaled = render(refaded, 6000);
    bool any_sound = false;
    for (int32_t i = 0; i < 6000; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(scaled[2 * i + ch], played[2 * i + ch] * i / 6000) << "frame " << i;
            any_sound = any_sound || played[2 * i + ch] != 0;
        }
    }
    EXPECT_TRUE(any_sound);
}

// Renders the stop fade from a copy of state, and checks it sample by sample
// against the unfaded render of another copy with the given first multiplier.
void expect_stop_fade(const SynthState& state, uint32_t n, uint32_t fade) {
    SynthState plain = state;
    SynthState fading = state;
    std::vector<int16_t> raw(2 * n), faded(2 * n);
    synth_render(plain, raw.data(), n);
    synth_render(fading, faded.data(), n, fade);
    EXPECT_EQ(std::memcmp(&plain, &fading, sizeof plain), 0);
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t gain = i < fade ? int32_t(fade - i) : 0;
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ(faded[2 * i + ch], raw[2 * i + ch] * gain / 3000)
                << "frame " << i << " of a fade from " << fade;
    }
}

TEST(SynthRender, StopFadeFallsByOnePerFrameAcrossChunks) {
    SynthState s = fresh_state();
    render(s, 20000); // past the start fade, inside step 3
    // As the playback thread does it: 512-frame chunks, f = frames still to fade.
    uint32_t fade_left = 3000;
    std::vector<uint32_t> sizes;
    while (fade_left > 0) {
        const uint32_t n = std::min(fade_left, 512u);
        SCOPED_TRACE(testing::Message() << "chunk from " << fade_left);
        expect_stop_fade(s, n, fade_left);
        std::vector<int16_t> out(2 * n);
        synth_render(s, out.data(), n, fade_left);
        if (fade_left == 3000) {
            // Multipliers 3000 down to 2489 in the first chunk ...
            expect_stop_fade(s, 1, 2488);
        }
        sizes.push_back(n);
        fade_left -= n;
    }
    // ... then 2488 down to 1977, and so on down to 1 for the last frame.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{512, 512, 512, 512, 512, 440}));
}

TEST(SynthRender, StopFadeEdges) {
    SynthState s = fresh_state();
    render(s, 30000);
    // The last frames of a fade, and a chunk longer than the fade: silence after it.
    expect_stop_fade(s, 1, 1);
    expect_stop_fade(s, 5, 5);
    expect_stop_fade(s, 40, 5);

    // During the start fade both apply, the start fade first.
    SynthState early = fresh_state();
    render(early, 2000);
    SynthState loud = early;
    loud.fade_in = 6000;
    std::vector<int16_t> raw(2 * 512), both(2 * 512);
    synth_render(loud, raw.data(), 512);
    synth_render(early, both.data(), 512, 3000);
    for (int32_t i = 0; i < 512; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            const int32_t started = raw[2 * i + ch] * (2000 + i) / 6000;
            ASSERT_EQ(both[2 * i + ch], started * (3000 - i) / 3000) << "frame " << i;
        }
    }
}

TEST(SynthRender, TwoLoopsStayBelow14400) {
    SynthState s = fresh_state();
    const std::vector<int16_t> stream = render(s, step_start_frame(512)); // 58.2 s
    int32_t peak = 0;
    for (const int16_t v : stream)
        peak = std::max(peak, std::abs(int32_t(v)));
    EXPECT_LT(peak, 14400);
    // And the song is loud: the bound is not met by a silent stream.
    EXPECT_GT(peak, 12000);
}

TEST(SynthRender, FirstLoopChecksum) {
    // The whole first loop, pinned: any change of the song, the voices, the
    // arithmetic or the platform (native against cross build) shows here.
    SynthState s = fresh_state();
    const std::vector<int16_t> stream = render(s, loop_frames);
    EXPECT_EQ(fnv1a64_s16le(stream.data(), stream.size()), golden_song_first_loop);
}

TEST(ToS24, ShiftsIntoTheTopOfA24BitSample) {
    const int16_t in[] = {-32768, -1, 0, 1, 32767, 0x1234};
    int32_t out[6] = {7, 7, 7, 7, 7, 7};
    to_s24(in, out, 5);
    EXPECT_EQ(out[0], -8388608); // 0xFF800000
    EXPECT_EQ(out[1], -256);     // 0xFFFFFF00
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 256);
    EXPECT_EQ(out[4], 8388352); // 0x007FFF00
    EXPECT_EQ(out[5], 7);       // count is honoured
    for (int i = 0; i < 5; ++i) {
        const auto word = static_cast<uint32_t>(out[i]);
        EXPECT_EQ(word & 0xFF, 0u);
        EXPECT_EQ(word >> 24, in[i] < 0 ? 0xFFu : 0x00u); // the top byte repeats the sign
    }
}

} // namespace
