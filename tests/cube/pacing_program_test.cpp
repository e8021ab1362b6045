// The frame pacing of corvalith-cube's interactive mode, observed from the
// outside: the program runs against the fake display device with the clock
// recorder (tests/fakedev/clock) preloaded as well, which records every
// monotonic clock reading and every sleep request of the program. Each frame
// reads the clock at the top of its iteration and again after its work; the
// sleep that follows must ask for exactly the rest of the frame period, and a
// frame whose work took a whole period or more must not sleep at all. The
// check uses the program's own readings, so it holds however busy or slow
// (emulated) the machine is.
#include "run_program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string cube = CORVALITH_CUBE_PATH;

// The frame period, 1/60 s, in nanoseconds.
constexpr double period_ns = 1e9 / 60.0;

struct Event {
    enum Kind { reading, sleep } kind = reading;
    int64_t ns = 0; // a reading's time, or the duration a sleep asked for
};

struct Recording {
    bool ok = false;
    std::string problem;
    std::vector<Event> events; // of the main thread, in call order
};

// The main thread's events in the recorder's log. An absolute
// clock_nanosleep counts as a sleep up to its target from the last reading.
Recording parse_log(const std::string& text) {
    Recording r;
    std::istringstream in(text);
    std::string word;
    long pid = -1;
    if (!(in >> word >> pid) || word != "pid") {
        r.problem = "the clock recorder wrote no log";
        return r;
    }
    int64_t last_reading = 0;
    while (in >> word) {
        long tid = 0;
        long long sec = 0, nsec = 0;
        int clock = 0, flags = 0;
        if (word == "lost") {
            r.problem = "the clock recorder lost calls";
            return r;
        }
        if (word == "clock_nanosleep") {
            in >> tid >> clock >> flags >> sec >> nsec;
        } else if (word == "clock" || word == "nanosleep") {
            in >> tid >> sec >> nsec;
        } else {
            r.problem = "unknown record " + word;
            return r;
        }
        if (!in) {
            r.problem = "truncated record " + word;
            return r;
        }
        if (tid != pid)
            continue;
        const int64_t ns = sec * 1000000000LL + nsec;
        if (word == "clock") {
            r.events.push_back({Event::reading, ns});
            last_reading = ns;
        } else if (word == "clock_nanosleep" && (flags & 1) != 0) { // TIMER_ABSTIME
            r.events.push_back({Event::sleep, ns - last_reading});
        } else {
            r.events.push_back({Event::sleep, ns});
        }
    }
    r.ok = true;
    return r;
}

struct Pacing {
    unsigned on_time = 0; // frames that slept, each checked
    unsigned late = 0;    // frames that took a period or more, and did not sleep
    std::vector<std::string> faults;
};

// Splits the main thread's events at the sleeps. Between two sleeps the loop
// read the clock twice per frame (top, end of work): every pair but the last
// is a late frame that went on at once; the last pair is the frame whose
// sleep follows. After the last sleep, the final pair is the top of the
// iteration that ended the loop and the report's reading. Before the first
// sleep the readings of the start-up come first and are not looked at.
Pacing check_pacing(const std::vector<Event>& events) {
    Pacing p;
    std::vector<int64_t> readings;
    bool first = true;
    auto fault = [&](const std::string& what) {
        if (p.faults.size() < 10)
            p.faults.push_back(what);
    };
    auto check_late_pairs = [&](size_t pairs) {
        for (size_t j = 0; j < pairs; ++j) {
            const int64_t work = readings[2 * j + 1] - readings[2 * j];
            if (work < period_ns)
                fault("a frame whose work took " + std::to_string(work) + " ns did not sleep");
            else
                ++p.late;
        }
    };
    for (const Event& e : events) {
        if (e.kind == Event::reading) {
            readings.push_back(e.ns);
            continue;
        }
        if (first) {
            first = false;
            readings.clear();
            continue;
        }
        if (readings.size() < 2 || readings.size() % 2 != 0) {
            fault("a sleep after " + std::to_string(readings.size()) +
                  " clock readings since the last one");
            readings.clear();
            continue;
        }
        const size_t pairs = readings.size() / 2;
        check_late_pairs(pairs - 1);
        const int64_t work = readings[readings.size() - 1] - readings[readings.size() - 2];
        const double expected = period_ns - static_cast<double>(work);
        if (expected <= 0) {
            fault("a frame whose work took " + std::to_string(work) + " ns slept " +
                  std::to_string(e.ns) + " ns");
        } else if (std::abs(static_cast<double>(e.ns) - expected) > 1000.0) {
            fault("a frame whose work took " + std::to_string(work) + " ns slept " +
                  std::to_string(e.ns) + " ns instead of " +
                  std::to_string(static_cast<int64_t>(expected)) + " ns");
        } else {
            ++p.on_time;
        }
        readings.clear();
    }
    if (readings.size() < 2 || readings.size() % 2 != 0)
        fault("the run ended after " + std::to_string(readings.size()) +
              " clock readings since the last sleep");
    else
        check_late_pairs(readings.size() / 2 - 1);
    return p;
}

struct PacingCase {
    const char* name;
    const char* stall; // CORVALITH_CLOCK_STALL, or empty
    unsigned late_at_least;
};

void PrintTo(const PacingCase& c, std::ostream* os) {
    *os << c.name;
}

class FramePacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(FramePacing, EachFrameSleepsTheRestOfItsPeriodAndALateOneNotAtAll) {
    const PacingCase& c = GetParam();
    TempDir dir;
    ProgramRun run;
    run.argv = {cube, "--mute", "--seconds", "2"};
    run.env["LD_PRELOAD"] = std::string(CORVALITH_FAKE_DRM) + ":" + CORVALITH_CLOCK_RECORDER;
    run.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    run.env["CORVALITH_FAKE_DRM_LOG"] = dir.path() + "/drm.log";
    run.env["CORVALITH_FAKE_DRM_STATE"] = dir.path() + "/state";
    run.env["CORVALITH_FAKE_DRM_SCANOUT"] = dir.path() + "/scanout.ppm";
    run.env["CORVALITH_FAKE_DRM_DRIVER"] = CORVALITH_EXPECTED_DRIVER;
    run.env["CORVALITH_FAKE_DRM_MODE"] = "320x240";
    run.env["CORVALITH_CUBE_MUTE"] = std::nullopt;
    run.env["CORVALITH_CLOCK_LOG"] = dir.path() + "/clock.log";
    if (*c.stall)
        run.env["CORVALITH_CLOCK_STALL"] = c.stall;
    else
        run.env["CORVALITH_CLOCK_STALL"] = std::nullopt;
    ProgramResult r = run_program(run);
    ASSERT_EQ(r.status, 0) << r.err;

    Recording rec = parse_log(read_file(dir.path() + "/clock.log").value_or(""));
    ASSERT_TRUE(rec.ok) << rec.problem;
    Pacing p = check_pacing(rec.events);
    for (const std::string& f : p.faults)
        ADD_FAILURE() << f;
    // Two seconds leave room for many frames even when emulated.
    EXPECT_GE(p.on_time, 10u) << r.out;
    EXPECT_GE(p.late, c.late_at_least) << r.out;
}

INSTANTIATE_TEST_SUITE_P(InteractiveRun, FramePacing,
                         ::testing::Values(PacingCase{"AsItComes", "", 0},
                                           // Every 5th reading waits 30 ms first: when it is a
                                           // frame's second reading, that frame took longer than a
                                           // period; when it is a top, the frame before overslept.
                                           PacingCase{"SomeFramesLate", "5:30", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
