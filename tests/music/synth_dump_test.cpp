// synth_dump, run as a program: the bytes it writes are the song as S16_LE.
#include "run_program.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string dump_path = SYNTH_DUMP_PATH;

// Renders the song from a fresh state, as synth_dump does, and writes each sample as its low byte
// then its high byte, so N frames give 4N bytes; for example, 513 frames give 2052 bytes.
std::string expected_bytes(uint32_t frames) {
    SynthState s;
    synth_init(s);
    std::string bytes;
    int16_t chunk[2 * synth_max_chunk];
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(frames - done, synth_max_chunk);
        synth_render(s, chunk, n);
        for (uint32_t i = 0; i < 2 * n; ++i) {
            const auto v = static_cast<uint16_t>(chunk[i]);
            bytes.push_back(static_cast<char>(v & 0xFF));
            bytes.push_back(static_cast<char>(v >> 8));
        }
        done += n;
    }
    return bytes;
}

TEST(SynthDump, WritesTheFramesAsS16LE) {
    // Zero frames checks that an empty request still exits 0 and writes nothing.
    for (const uint32_t frames : {0u, 1u, 513u, 20000u}) {
        const ProgramResult r = run_program(dump_path, {std::to_string(frames)});
        EXPECT_EQ(r.status, 0) << frames;
        EXPECT_EQ(r.err, "") << frames;
        // A mismatch reports only the byte counts, not megabytes of raw output.
        EXPECT_TRUE(r.out == expected_bytes(frames))
            << frames << " frames, got " << r.out.size() << " bytes";
    }
}

TEST(SynthDump, RejectsABadCommandLine) {
    // An empty string or a leading '-' never reaches strtoull and leaves end null, and "12x"
    // leaves end on 'x'.
    const std::vector<std::vector<std::string>> bad = {{}, {"-5"}, {"12x"}, {""}, {"1", "2"}};
    for (const auto& args : bad) {
        const ProgramResult r = run_program(dump_path, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Usage: synth_dump FRAMES\n");
    }
}

} // namespace
