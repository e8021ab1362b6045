// The playback thread and the music clock, run for real in a child process
// (music_driver) against the virtual card. Exact standard error bytes, what the
// card recorded against the synthesizer, and the clock as the shell sees it.
#include "run_program.h"
#include "synth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Report = std::map<std::string, std::string>;

struct DriverRun {
    ProgramResult result;
    Report report;
    double num(const std::string& key) const {
        auto it = report.find(key);
        if (it == report.end()) {
            ADD_FAILURE() << "driver did not report " << key << "\nstdout:\n"
                          << result.out << "\nstderr:\n"
                          << result.err;
            return -1e9;
        }
        return std::stod(it->second);
    }
};

Report parse_report(const std::string& out) {
    Report r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// The environment every run gets: the system's ALSA configuration followed by
// the tests' own, and no mute unless a test sets it.
ProgramRun driver_run(int play_ms, int frame_bytes, const std::string& record) {
    ProgramRun run;
    run.argv = {MUSIC_DRIVER, std::to_string(play_ms)};
    if (!record.empty()) {
        run.argv.push_back(std::to_string(frame_bytes));
        run.argv.push_back(record);
    }
    run.env["ALSA_CONFIG_PATH"] = std::string(SYSTEM_ALSA_CONF) + ":" + VCARD_CONF;
    run.env["CORVALITH_CUBE_MUTE"] = std::nullopt;
    return run;
}

DriverRun run_driver(ProgramRun run) {
    DriverRun r;
    r.result = run_program(run);
    r.report = parse_report(r.result.out);
    return r;
}

DriverRun play(const std::string& device, int play_ms, int frame_bytes = 4,
               const std::string& record = "") {
    ProgramRun run = driver_run(play_ms, frame_bytes, record);
    run.env["CORVALITH_CUBE_PCM"] = device;
    return run_driver(run);
}

std::string start_line(const std::string& device, const char* format) {
    return "cube music: " + device + ", " + format +
           ", 48000 Hz stereo, period=2048 buffer=8192 frames\n";
}

// The music's standard error without its underrun reports, which a busy
// machine may cause on any card that plays in real time (the thread held off
// the processor for longer than the buffer lasts): they must still count 1, 2,
// 3 ... in order, and playback goes on after each.
std::string without_underruns(const std::string& err) {
    const std::string prefix = "cube music: ALSA underrun ";
    std::string rest;
    unsigned expected = 1;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0) {
            EXPECT_EQ(line, prefix + std::to_string(expected) + "\n");
            ++expected;
        } else {
            rest += line;
        }
        start = end;
    }
    return rest;
}

std::vector<unsigned long> read_sizes(const std::string& path) {
    std::vector<unsigned long> sizes;
    std::istringstream in(read_file(path).value_or(""));
    unsigned long n;
    while (in >> n)
        sizes.push_back(n);
    return sizes;
}

// The song as the thread renders it: normal frames in chunks of 512, where the
// chunk that was cut short by the stop is skipped, then the 3000-frame fade.
std::vector<int16_t> song(size_t normal_frames, size_t skipped_to) {
    SynthState st;
    synth_init(st);
    std::vector<int16_t> out;
    int16_t chunk[2 * 512];
    for (size_t done = 0; done < skipped_to; done += 512) {
        synth_render(st, chunk, 512);
        size_t keep = done < normal_frames ? std::min<size_t>(512, normal_frames - done) : 0;
        out.insert(out.end(), chunk, chunk + 2 * keep);
    }
    for (uint32_t left = 3000; left > 0;) {
        uint32_t n = left < 512 ? left : 512;
        synth_render(st, chunk, n, left);
        out.insert(out.end(), chunk, chunk + 2 * n);
        left -= n;
    }
    return out;
}

// Checks that the recording holds the song sample for sample: all normal play
// that reached the card, then the whole fade. The chunk the stop request cut
// (if any) is lost, so the fade follows the next chunk boundary or the one
// after it.
void expect_song(const std::vector<int16_t>& recorded) {
    ASSERT_EQ(recorded.size() % 2, 0u);
    const size_t frames = recorded.size() / 2;
    ASSERT_GT(frames, 3000u + 8192u) << "the card received too little";
    const size_t normal = frames - 3000;
    const size_t boundary = (normal + 511) / 512 * 512;
    for (size_t skipped_to : {boundary, boundary + 512}) {
        if (song(normal, skipped_to) == recorded)
            return;
    }
    // Locate the first difference against the plain stream for the message.
    std::vector<int16_t> expected = song(normal, boundary);
    size_t i = 0;
    while (i < recorded.size() && recorded[i] == expected[i])
        ++i;
    ADD_FAILURE() << "recording departs from the song at frame " << i / 2 << " of " << frames
                  << " (" << normal << " normal frames)";
}

std::vector<int16_t> as_s16(const std::string& bytes) {
    std::vector<int16_t> v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

// S24_LE words back to the 16-bit samples they carry, checking the layout:
// the sample times 256, sign in the top byte.
std::vector<int16_t> from_s24(const std::string& bytes) {
    std::vector<int16_t> v;
    const size_t words = bytes.size() / 4;
    for (size_t i = 0; i < words; ++i) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
        int32_t w = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (uint32_t(b[1]) << 8) |
                                         (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
        EXPECT_EQ(w & 0xff, 0) << "word " << i;
        EXPECT_EQ(w % 256, 0) << "word " << i;
        v.push_back(static_cast<int16_t>(w / 256));
        if (::testing::Test::HasFailure())
            break;
    }
    return v;
}

// The clock moved in real time between the two readings named by what: by
// no less than the time that surely passed between them, and no more than the
// time that may have passed (1 us allows for the rounding of the sums).
void expect_real_time_advance(const DriverRun& r, const std::string& what) {
    const double advance = r.num(what + "_advance");
    EXPECT_GE(advance, r.num(what + "_real_min") - 1e-6) << what;
    EXPECT_LE(advance, r.num(what + "_real_max") + 1e-6) << what;
}

void expect_clean_clock(const DriverRun& r) {
    // A process that has not started the music reads 0, however long it waits.
    EXPECT_EQ(r.num("clock_before"), 0.0);
    EXPECT_EQ(r.num("clock_before_later"), 0.0);
    EXPECT_EQ(r.num("decreases"), 0) << "worst drop " << r.num("worst_drop");
    EXPECT_EQ(r.num("above_written"), 0) << "worst excess " << r.num("worst_excess");
    EXPECT_GT(r.num("samples"), 10);
    EXPECT_EQ(r.num("above_real_time"), 0) << "worst excess " << r.num("worst_real_excess");
    EXPECT_EQ(r.num("after_stop_not_below_end"), 1);
    // After the thread has ended the clock runs in real time (200 ms watched).
    expect_real_time_advance(r, "after_stop");
    EXPECT_LT(r.num("second_stop_seconds"), 0.05);
}

// The one line a start that gave up leaves on standard error: "cube music:
// DEVICE: no answer within N s; silent", N the seconds music_start waited, to
// a tenth: no less than the driver's give_up_s, no more than the call took.
void expect_given_up_line(const DriverRun& r, const std::string& device, double give_up_s) {
    const std::regex form("cube music: (.*): no answer within ([0-9]+\\.[0-9]) s; silent\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.result.err, m, form)) << r.result.err;
    EXPECT_EQ(m[1].str(), device);
    const double waited = std::stod(m[2].str());
    EXPECT_GE(waited, give_up_s - 0.05);
    EXPECT_LE(waited, r.num("start_seconds") + 0.05);
}

// Lines of text, each with its newline (a last one without).
std::vector<std::string> lines_with_newlines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// A pipe whose write end, handed to the driver as its standard error, is full
// (4 KiB) and never read while the driver runs. fill is how much it holds.
struct FullPipe {
    int read_end = -1, write_end = -1;
    size_t fill = 0;
    FullPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        read_end = fds[0];
        write_end = fds[1];
        fcntl(write_end, F_SETPIPE_SZ, 4096);
        const int flags = fcntl(write_end, F_GETFL);
        fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
        const std::string block(4096, '#');
        for (ssize_t w; (w = write(write_end, block.data(), block.size())) > 0;)
            fill += static_cast<size_t>(w);
        fcntl(write_end, F_SETFL, flags);
    }
    ~FullPipe() {
        if (read_end >= 0)
            close(read_end);
        if (write_end >= 0)
            close(write_end);
    }
    // What the pipe holds (call once the driver has ended).
    std::string rest() {
        close(write_end);
        write_end = -1;
        std::string text;
        char buf[4096];
        for (ssize_t got; (got = read(read_end, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(got));
        return text;
    }
};

class Playback : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(SYSTEM_ALSA_CONF, R_OK) != 0)
            GTEST_SKIP() << "alsa-lib configuration " << SYSTEM_ALSA_CONF << " is not readable";
    }
    TempDir dir;
    std::string record = dir.path() + "/record.raw";
    std::string log = dir.path() + "/writes.txt";
};

} // namespace

TEST_F(Playback, PlaysTheSongThenFadesOutInChunksOf512) {
    const std::string device = "vcard:RECORD=" + record + ",LOG=" + log;
    DriverRun r = play(device, 700, 4, record);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(without_underruns(r.result.err), start_line(device, "S16_LE"));
    EXPECT_EQ(r.num("start"), 0);
    expect_clean_clock(r);
    // The clock follows real time while the thread keeps ahead.
    EXPECT_GT(r.num("play_rate"), 0.3);
    // The thread keeps the card's buffer (8192 frames) filled ahead of the
    // real time: the music given to the card runs ahead of the time since it
    // was first given frames by at least half the buffer, after the first
    // fill. Writing no faster than real time, it would stay within a chunk
    // (512 frames) and the clock error allowance.
    EXPECT_GE(r.num("most_ahead_of_real_time"), 4096 / 48000.0);
    EXPECT_GT(r.num("first_positive_recorded"), 0.0);
    EXPECT_LT(r.num("stop_seconds"), 1.0);

    std::string bytes = read_file(record).value_or("");
    ASSERT_EQ(bytes.size() % 4, 0u);
    expect_song(as_s16(bytes));

    std::vector<unsigned long> sizes = read_sizes(log);
    ASSERT_GE(sizes.size(), 6u);
    std::vector<unsigned long> tail(sizes.end() - 6, sizes.end());
    EXPECT_EQ(tail, (std::vector<unsigned long>{512, 512, 512, 512, 512, 440}));
    unsigned long total = 0;
    for (unsigned long s : sizes)
        total += s;
    EXPECT_EQ(total * 4, bytes.size());
}

TEST_F(Playback, StartReturnsOnlyAfterTheDeviceIsSetUp) {
    struct Case {
        std::string device;
        std::string before_return;
        int status;
    };
    const Case cases[] = {
        {"vcard", start_line("vcard", "S16_LE"), 0},
        {"vcard:NOS16=1", start_line("vcard:NOS16=1", "S24_LE"), 0},
        {"vcard:FAIL=1", "cube music: open vcard:FAIL=1: No such device\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        ProgramRun run = driver_run(50, 4, "");
        run.env["CORVALITH_CUBE_PCM"] = c.device;
        run.env["MUSIC_DRIVER_MARK"] = "1";
        DriverRun r = run_driver(run);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(without_underruns(r.result.err), c.before_return +
                                                       "driver: music_start returned " +
                                                       std::to_string(c.status) + "\n");
    }
}

TEST_F(Playback, FallsBackToS24WhenTheCardRefusesS16) {
    const std::string device = "vcard:NOS16=1,RECORD=" + record;
    DriverRun r = play(device, 500, 8, record);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(without_underruns(r.result.err), start_line(device, "S24_LE"));
    EXPECT_EQ(r.num("start"), 0);
    expect_clean_clock(r);
    std::string bytes = read_file(record).value_or("");
    ASSERT_EQ(bytes.size() % 8, 0u);
    std::vector<int16_t> samples = from_s24(bytes);
    ASSERT_FALSE(HasFailure());
    expect_song(samples);
}

TEST_F(Playback, PartialWritesAreFollowedByTheRestOfTheChunk) {
    const std::string device = "vcard:SHORT=100,RECORD=" + record + ",LOG=" + log;
    DriverRun r = play(device, 500, 4, record);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(without_underruns(r.result.err), start_line(device, "S16_LE"));
    expect_clean_clock(r);
    expect_song(as_s16(read_file(record).value_or("")));
    // The fade: five chunks of 512 and one of 440, each written 100 frames at
    // a time.
    std::vector<unsigned long> expected;
    for (int chunk = 0; chunk < 5; ++chunk)
        expected.insert(expected.end(), {100, 100, 100, 100, 100, 12});
    expected.insert(expected.end(), {100, 100, 100, 100, 40});
    std::vector<unsigned long> sizes = read_sizes(log);
    ASSERT_GE(sizes.size(), expected.size());
    EXPECT_EQ(std::vector<unsigned long>(sizes.end() - expected.size(), sizes.end()), expected);
    for (unsigned long s : sizes)
        EXPECT_LE(s, 100u);
}

TEST_F(Playback, EveryUnderrunIsCountedAndPlaybackGoesOn) {
    const std::string device = "vcard:XRUN=4800,RECORD=" + record;
    DriverRun r = play(device, 1500, 4, record);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.num("start"), 0);
    const std::string expected_head = start_line(device, "S16_LE") +
                                      "cube music: ALSA underrun 1\n"
                                      "cube music: ALSA underrun 2\n"
                                      "cube music: ALSA underrun 3\n";
    EXPECT_EQ(r.result.err.substr(0, expected_head.size()), expected_head);
    EXPECT_EQ(r.num("clock_before"), 0.0);
    EXPECT_EQ(r.num("decreases"), 0);
    EXPECT_EQ(r.num("above_written"), 0);
}

TEST_F(Playback, ClockStaysWithTheAudiblePositionWhenEveryOtherDelayReportJumps) {
    // Every second delay report is off by the jump (in frames: 20 ms and
    // 0.5 s too large, 125 ms too small, one larger than the buffer). The
    // clock never goes down nor passes what was written, and from 2 s after
    // the card started it stays within 5 ms of what the card has played. A run
    // in which the card ran dry says nothing about the reports and is
    // repeated, as in the test below.
    constexpr int attempts = 3;
    constexpr double bound = 0.005;
    for (const char* jump : {"960", "24000", "-6000", "20000"}) {
        SCOPED_TRACE(std::string("jump ") + jump);
        bool judged = false;
        for (int attempt = 0; attempt < attempts && !judged; ++attempt) {
            const std::string name = dir.path() + "/jump" + jump + "-" + std::to_string(attempt);
            const std::string rec = name + ".raw";
            const std::string timing = name + ".timing";
            const std::string device =
                std::string("vcard:JUMP=") + jump + ",RECORD=" + rec + ",TIMING=" + timing;
            ProgramRun run = driver_run(3000, 4, rec);
            run.env["CORVALITH_CUBE_PCM"] = device;
            run.env["MUSIC_DRIVER_TIMING"] = timing;
            DriverRun r = run_driver(run);
            ASSERT_EQ(r.result.status, 0) << r.result.err;
            if (r.num("card_starts") != 1)
                continue;
            judged = true;
            EXPECT_EQ(r.result.err, start_line(device, "S16_LE"));
            expect_clean_clock(r);
            EXPECT_GT(r.num("audible_checked"), 50);
            EXPECT_LE(r.num("audible_worst_ahead"), bound)
                << "at " << r.num("audible_worst_ahead_at") << " s";
            EXPECT_LE(r.num("audible_worst_behind"), bound)
                << "at " << r.num("audible_worst_behind_at") << " s";
        }
        EXPECT_TRUE(judged) << "the card ran dry in each of " << attempts << " runs";
    }
}

TEST_F(Playback, ClockFollowsACardWhoseClockRunsFastOrSlow) {
    // The card's own clock runs off nominal and it reports the true delay.
    // From 2 s after the card started playing, the clock stays within 5 ms of
    // the position the card has played, never going down and never passing
    // what was written. A run in which the card ran dry (the thread held off
    // the processor for longer than the buffer lasts, as on a busy machine)
    // says nothing about following the card's clock and is repeated.
    const int ppms[] = {0, 5000, -5000, 10000};
    constexpr int attempts = 3;
    constexpr double bound = 0.005;
    for (int ppm : ppms) {
        SCOPED_TRACE("card clock " + std::to_string(ppm) + " ppm");
        bool judged = false;
        for (int attempt = 0; attempt < attempts && !judged; ++attempt) {
            const std::string name =
                dir.path() + "/ppm" + std::to_string(ppm) + "-" + std::to_string(attempt);
            const std::string rec = name + ".raw";
            const std::string timing = name + ".timing";
            const std::string device =
                "vcard:PPM=" + std::to_string(ppm) + ",RECORD=" + rec + ",TIMING=" + timing;
            ProgramRun run = driver_run(3000, 4, rec);
            run.env["CORVALITH_CUBE_PCM"] = device;
            run.env["MUSIC_DRIVER_TIMING"] = timing;
            DriverRun r = run_driver(run);
            ASSERT_EQ(r.result.status, 0) << r.result.err;
            if (r.num("card_starts") != 1)
                continue;
            judged = true;
            EXPECT_EQ(r.result.err, start_line(device, "S16_LE"));
            EXPECT_EQ(r.num("start"), 0);
            EXPECT_EQ(r.num("clock_before"), 0.0);
            EXPECT_EQ(r.num("decreases"), 0) << "worst drop " << r.num("worst_drop");
            EXPECT_EQ(r.num("above_written"), 0) << "worst excess " << r.num("worst_excess");
            EXPECT_GT(r.num("audible_checked"), 50);
            EXPECT_LE(r.num("audible_worst_ahead"), bound)
                << "at " << r.num("audible_worst_ahead_at") << " s";
            EXPECT_LE(r.num("audible_worst_behind"), bound)
                << "at " << r.num("audible_worst_behind_at") << " s";
            // The thread has ended: real time on from where the clock stood.
            EXPECT_EQ(r.num("after_stop_not_below_end"), 1);
            expect_real_time_advance(r, "after_stop");
        }
        EXPECT_TRUE(judged) << "the card ran dry in each of " << attempts << " runs";
    }
}

TEST_F(Playback, DeviceThatTakesFramesAtOnceNeitherRushesTheClockNorSpinsTheThread) {
    // alsa-lib's null sink and a card that plays every frame the moment it
    // gets it: both report no delay and never fill up. The clock rises, never
    // ahead of real time, and the thread writes no more than the buffer (8192
    // frames) ahead of the real time since the start, give or take 1/64 for a
    // device's clock error and the chunk in hand. The clock runs in real time
    // only while the thread keeps ahead: a thread held off the processor
    // longer than the buffer lasts (a busy machine) holds the clock at what it
    // has written, which the clock never passes; so it is bounded below as in
    // the first test, by its rate over the whole play.
    struct Case {
        std::string device;
        std::string record; // empty: the card keeps nothing
    };
    const Case cases[] = {
        {"null", ""},
        {"vcard:INSTANT=1,RECORD=" + record, record},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        DriverRun r = play(c.device, 600, 4, c.record);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(without_underruns(r.result.err), start_line(c.device, "S16_LE"));
        EXPECT_EQ(r.num("start"), 0);
        expect_clean_clock(r);
        EXPECT_LE(r.num("tail_advance"), r.num("tail_real_max") + 1e-6);
        EXPECT_GT(r.num("play_rate"), 0.3);
        EXPECT_LE(r.num("end_clock"), r.num("end_since_start"));
        if (!c.record.empty()) {
            const double bound = r.num("end_since_start") * (1 + 1.0 / 64) + (8192 + 512) / 48000.0;
            EXPECT_LE(r.num("end_recorded"), bound);
            expect_song(as_s16(read_file(c.record).value_or("")));
        }
    }
}

TEST_F(Playback, ClockHoldsWhenTheDelayCannotBeRead) {
    // Frames are accepted but no write is followed by a delay report: the
    // clock is never re-anchored and reads 0 until the thread has ended, then
    // runs on in real time from the (unchanged) written position.
    const std::string device = "vcard:NODELAY=1,RECORD=" + record;
    DriverRun r = play(device, 400, 4, record);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(without_underruns(r.result.err), start_line(device, "S16_LE"));
    EXPECT_EQ(r.num("start"), 0);
    EXPECT_EQ(r.num("end_clock"), 0.0);
    EXPECT_GT(read_file(record).value_or("").size(), 8192u * 4);
    // From 0, not from what was written: no more than the time since the stop.
    EXPECT_LE(r.num("after_stop_clock"), r.num("after_stop_since_stop"));
    expect_real_time_advance(r, "after_stop");
}

TEST_F(Playback, EndsAboutAQuarterSecondAfterTheStopWhenTheCardStalls) {
    // The card plays 0.5 s, then its position freezes with a full buffer.
    const std::string device = "vcard:STALL=24000,RECORD=" + record;
    DriverRun r = play(device, 1200, 4, record);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(without_underruns(r.result.err), start_line(device, "S16_LE"));
    expect_clean_clock(r);
    // The clock has stopped at what was written.
    EXPECT_LT(r.num("tail_rate"), 0.05);
    EXPECT_GE(r.num("stop_seconds"), 0.22);
    EXPECT_LT(r.num("stop_seconds"), 1.0);
}

TEST_F(Playback, PlaybackErrorEndsTheThreadAndTheClockRunsOn) {
    const std::string device = "vcard:XRUN=4800,BADPREP=1";
    DriverRun r = play(device, 1000);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.num("start"), 0);
    const std::string& err = r.result.err;
    EXPECT_EQ(err.rfind(start_line(device, "S16_LE") + "cube music: ALSA underrun 1\n", 0), 0u)
        << err;
    const std::string last = "cube music: playback: Input/output error\n";
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(err.substr(err.size() - last.size()), last);
    EXPECT_EQ(err.find("underrun 2"), std::string::npos);
    EXPECT_EQ(r.num("decreases"), 0);
    expect_real_time_advance(r, "tail");
    EXPECT_LT(r.num("stop_seconds"), 0.05);
    EXPECT_LT(r.num("second_stop_seconds"), 0.05);
}

TEST_F(Playback, SetUpFailuresAreReportedAndTheClockRunsInRealTime) {
    struct Case {
        std::string device;
        std::string message;
    };
    const Case cases[] = {
        {"vcard:FAIL=1", "cube music: open vcard:FAIL=1: No such device\n"},
        {"vcard:NO48K=1",
         "cube music: vcard:NO48K=1 rejected 48000 Hz stereo S16_LE/S24_LE: Invalid argument\n"},
        {"vcard:NO48K=1,NOS16=1", "cube music: vcard:NO48K=1,NOS16=1 rejected 48000 Hz stereo "
                                  "S16_LE/S24_LE: Invalid argument\n"},
        // A device slow to open (and a slow set-up, as under a sanitizer on a
        // busy machine) leaves the watched time after music_start unchanged.
        {"vcard:SLOWOPEN=400,FAIL=1",
         "cube music: open vcard:SLOWOPEN=400,FAIL=1: No such device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        DriverRun r = play(c.device, 300);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(r.result.err, c.message);
        EXPECT_EQ(r.num("start"), -1);
        EXPECT_EQ(r.num("clock_before"), 0.0);
        // Silent: the clock is the real time since music_start was called.
        EXPECT_GE(r.num("end_clock"), r.num("end_since_return"));
        EXPECT_LE(r.num("end_clock"), r.num("end_since_start"));
        EXPECT_GE(r.num("end_since_return"), 0.3);
        expect_real_time_advance(r, "tail");
        EXPECT_LT(r.num("stop_seconds"), 0.05);
    }
}

TEST_F(Playback, StartGivesUpOnASlowDeviceWhenAsked) {
    // The card takes seconds to open (or long to configure), and the caller (a
    // stopped program) cannot wait. music_start returns -1 once told to give
    // up, the thread neither plays nor prints (the one line is music_start's
    // reason), music_stop does not wait for it, and the process ends long
    // before the device would have opened.
    struct Case {
        const char* what;
        int open_ms;    // how long opening the card takes
        int config_ms;  // how long configuring it takes
        int give_up_ms; // when the driver tells music_start to give up
        int play_ms;    // how long the driver then watches the clock
    };
    const Case cases[] = {
        {"told before the start: no thread", 6000, 0, 0, 100},
        {"the device still opening when the process ends", 6000, 0, 200, 100},
        {"the device open after the start gave up: closed unused", 300, 0, 100, 600},
        {"the device configured after the start gave up: closed unused", 0, 300, 100, 600},
    };
    // Slack for a loaded machine and for emulation on top of the 0.3 s within
    // which a stopped program must end.
    constexpr double slack_s = 3.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string device = "vcard:SLOWOPEN=" + std::to_string(c.open_ms) +
                                   ",SLOWCONF=" + std::to_string(c.config_ms) + ",RECORD=" + record;
        ProgramRun run = driver_run(c.play_ms, 4, "");
        run.env["CORVALITH_CUBE_PCM"] = device;
        run.env["MUSIC_DRIVER_GIVE_UP_MS"] = std::to_string(c.give_up_ms);
        timespec before{}, after{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        DriverRun r = run_driver(run);
        clock_gettime(CLOCK_MONOTONIC, &after);
        const double wall = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        const double give_up = c.give_up_ms / 1000.0;
        // The reason of the silence, once no thread is waited for; a start
        // that made none (the caller's stop came first) says nothing.
        if (c.give_up_ms == 0)
            EXPECT_EQ(r.result.err, "");
        else
            expect_given_up_line(r, device, give_up);
        EXPECT_EQ(r.num("start"), -1);
        EXPECT_GE(r.num("start_seconds"), give_up);
        EXPECT_LT(r.num("start_seconds"), give_up + 0.3 + slack_s);
        EXPECT_LT(r.num("stop_seconds"), 0.05);
        EXPECT_LT(r.num("second_stop_seconds"), 0.05);
        EXPECT_EQ(read_file(record).value_or("").size(), 0u) << "frames were played";
        if (c.open_ms > 1000 * (0.3 + slack_s + 1)) {
            EXPECT_LT(wall, c.open_ms / 1000.0) << "the process waited for the device";
        }
        // Silent from the call on: the clock is the real time since it.
        EXPECT_GE(r.num("end_clock"), r.num("end_since_return"));
        EXPECT_LE(r.num("end_clock"), r.num("end_since_start"));
    }
}

TEST_F(Playback, UnsetOrEmptyDeviceVariableOpensTheFirstHardwareDevice) {
    for (bool set_empty : {true, false}) {
        SCOPED_TRACE(set_empty ? "empty" : "unset");
        ProgramRun run = driver_run(100, 4, "");
        if (set_empty)
            run.env["CORVALITH_CUBE_PCM"] = "";
        else
            run.env["CORVALITH_CUBE_PCM"] = std::nullopt;
        DriverRun r = run_driver(run);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        if (r.num("start") == 0)
            GTEST_SKIP() << "this machine has a playable hw:0,0";
        const std::string prefix = "cube music: open hw:0,0: ";
        size_t at = r.result.err.find(prefix);
        ASSERT_NE(at, std::string::npos) << r.result.err;
        EXPECT_EQ(r.result.err.back(), '\n');
        EXPECT_EQ(r.result.err.find('\n', at), r.result.err.size() - 1);
    }
}

TEST_F(Playback, MuteOnlyForExactlyOne) {
    struct Case {
        const char* value;
        bool muted;
    };
    const Case cases[] = {{"1", true}, {"0", false}, {"11", false}, {"1 ", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("CORVALITH_CUBE_MUTE='") + c.value + "'");
        ProgramRun run = driver_run(100, 4, "");
        run.env["CORVALITH_CUBE_PCM"] = "vcard";
        run.env["CORVALITH_CUBE_MUTE"] = c.value;
        DriverRun r = run_driver(run);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        if (c.muted) {
            EXPECT_EQ(r.result.err, "cube music: muted\n");
            EXPECT_EQ(r.num("start"), -1);
            EXPECT_GT(r.num("end_clock"), 0.05);
        } else {
            EXPECT_EQ(without_underruns(r.result.err), start_line("vcard", "S16_LE"));
            EXPECT_EQ(r.num("start"), 0);
        }
    }
}

TEST_F(Playback, AlsaLibReportsGoOutAsItsOwnWholeLines) {
    // alsa-lib's own lines ("ALSA lib FILE:LINE:(FUNCTION) MESSAGE") go out
    // through the thread as alsa-lib words them: nothing added to a message
    // that carries its own error text, and a line longer than the thread's
    // 1 KiB is cut, still whole: at most 1023 bytes, its newline last.
    struct Case {
        std::string device;
        int play_ms;
        const char* ends; // the first alsa-lib line's end; null: any
    };
    const Case cases[] = {
        {"nosuchpcm", 100, "Unknown PCM nosuchpcm\n"},
        {"vcard:XRUN=4800,BADPREP=1", 1000, "prepare failed: Input/output error\n"},
        {std::string(2000, 'x'), 100, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device.substr(0, 40));
        DriverRun r = play(c.device, c.play_ms);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        std::vector<std::string> alsa;
        for (const std::string& line : lines_with_newlines(r.result.err)) {
            if (line.rfind("ALSA lib ", 0) == 0)
                alsa.push_back(line);
        }
        ASSERT_FALSE(alsa.empty()) << r.result.err;
        for (const std::string& line : alsa) {
            EXPECT_LE(line.size(), 1023u);
            EXPECT_EQ(line.back(), '\n');
        }
        if (c.ends) {
            const std::string end = c.ends;
            ASSERT_GE(alsa.front().size(), end.size());
            EXPECT_EQ(alsa.front().substr(alsa.front().size() - end.size()), end);
        }
    }
}

TEST_F(Playback, AStandardErrorThatTakesNothingHoldsUpNeitherTheMusicNorItsClock) {
    // Standard error is a full pipe that nobody reads while the music plays:
    // the start line finds no room and is lost at once, the music plays, and
    // after 1.5 s its clock stands near 1.5 s, not at 0. It trails the real
    // time by the card's buffer (0.17 s) before the card starts, and by what
    // the underruns of a busy machine cost: bounded below by the whole-play
    // rate of the first test.
    FullPipe err;
    ASSERT_GT(err.fill, 0u) << std::strerror(errno);
    const std::string device = "vcard:RECORD=" + record;
    ProgramRun run = driver_run(1500, 4, record);
    run.env["CORVALITH_CUBE_PCM"] = device;
    run.pass_fd = err.write_end;
    run.pass_as = 2;
    DriverRun r = run_driver(run);
    ASSERT_EQ(r.result.status, 0);
    EXPECT_EQ(r.num("start"), 0);
    EXPECT_GT(r.num("end_clock"), 0.3 * r.num("end_since_return"));
    EXPECT_GT(read_file(record).value_or("").size(), 8192u * 4);
    const std::string held = err.rest();
    EXPECT_EQ(held, std::string(err.fill, '#')) << "a line went into the full pipe";
}

TEST_F(Playback, AThreadStuckInAWriteIsLetGoAtEveryStage) {
    // A write of the thread's to standard error never returns (another writer
    // took the room poll had reported). Whatever the thread was doing, it is
    // let go within 0.1 s of the write's start: music_start returns then (the
    // run goes on silent) or, while the music plays, the clock runs on in
    // real time from where it stood. Nothing of the thread's follows, and
    // music_stop does not wait for it.
    constexpr double promised = 0.1;
    // For a loaded machine and emulation: the waiting thread's wake-up.
    constexpr double slack_s = 0.9;
    struct Case {
        const char* what;
        std::string device;
        const char* stuck; // the text of the write that never returns
        int start;         // music_start's result
        std::string err;   // all that reaches standard error
    };
    const std::string xrun = "vcard:XRUN=4800";
    const Case cases[] = {
        {"an alsa-lib line of the set-up", "nonexistent", "ALSA lib ", -1, ""},
        {"the start line", "vcard", "48000 Hz stereo", -1, ""},
        {"the failure line", "vcard:FAIL=1", "cube music: open", -1, ""},
        {"an underrun line while it plays", xrun, "ALSA underrun", 0, start_line(xrun, "S16_LE")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mark = dir.path() + "/stuck-" + std::to_string(&c - cases);
        ProgramRun run = driver_run(1500, 4, "");
        run.env["CORVALITH_CUBE_PCM"] = c.device;
        run.env["LD_PRELOAD"] = CORVALITH_STUCK_STDERR;
        run.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        run.env["CORVALITH_STUCK_STDERR_TEXT"] = c.stuck;
        run.env["CORVALITH_STUCK_STDERR_MARK"] = mark;
        DriverRun r = run_driver(run);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(r.result.err, c.err);
        EXPECT_EQ(r.num("start"), c.start);
        const std::string stuck_at = read_file(mark).value_or("");
        ASSERT_FALSE(stuck_at.empty()) << "no write got stuck";
        EXPECT_LT(r.num("stop_seconds"), 0.05);
        EXPECT_LT(r.num("second_stop_seconds"), 0.05);
        EXPECT_EQ(r.num("decreases"), 0);
        if (c.start != 0) {
            const double held = r.num("start_returned_at") - std::stod(stuck_at);
            std::printf("[ figures  ] %s: music_start returned %.3f s after the write began\n",
                        c.what, held);
            EXPECT_LT(held, promised + slack_s);
            // Silent: the clock is the real time since music_start was called.
            EXPECT_GE(r.num("end_clock"), r.num("end_since_return"));
            EXPECT_LE(r.num("end_clock"), r.num("end_since_start"));
        } else {
            // The card underran 0.1 s into the play; long before the tail
            // the thread was let go, and the clock runs in real time.
            expect_real_time_advance(r, "tail");
        }
    }
}
