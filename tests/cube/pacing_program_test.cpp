// The frame pacing and the time limit of corvalith-cube's interactive mode,
// observed from the outside: the program runs against the fake display device with the clock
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
#include <optional>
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
    unsigned frames = 0;  // iterations that rendered
    unsigned on_time = 0; // frames that slept, each checked
    unsigned late = 0;    // frames that took a period or more, and did not sleep
    double total = 0;     // seconds from the start stamp to the report's reading
    std::vector<std::string> faults;
};

// With the music off the main thread reads the clock for the start stamp,
// then twice per rendered frame (the top of its iteration, then after its
// work), then once at the top of the iteration that meets the time limit,
// and once more for the report: S, A1, B1, ..., An, Bn, An+1, R. A sleep
// may come only right after some Bk; it must come exactly when that frame's
// work Bk - Ak was under a period, and ask for the rest of the period.
Pacing check_pacing(const std::vector<Event>& events, double limit_seconds) {
    Pacing p;
    auto fault = [&](const std::string& what) {
        if (p.faults.size() < 10)
            p.faults.push_back(what);
    };
    std::vector<int64_t> readings;
    std::vector<std::optional<int64_t>> sleep_after; // per reading: the sleep after it
    for (const Event& e : events) {
        if (e.kind == Event::reading) {
            readings.push_back(e.ns);
            sleep_after.push_back(std::nullopt);
        } else if (readings.empty() || sleep_after.back()) {
            fault("a sleep with no clock reading of its own before it");
        } else {
            sleep_after.back() = e.ns;
        }
    }
    if (readings.size() < 3 || readings.size() % 2 == 0) {
        fault(std::to_string(readings.size()) +
              " clock readings: not a start, two per frame, a last top and a report");
        return p;
    }
    const size_t n = (readings.size() - 3) / 2;
    p.frames = static_cast<unsigned>(n);
    const int64_t start = readings[0];
    const int64_t limit_ns = static_cast<int64_t>(limit_seconds * 1e9);
    for (size_t i = 0; i < readings.size(); ++i) {
        const bool end_of_work = i >= 2 && i % 2 == 0 && i < readings.size() - 1;
        if (!end_of_work) {
            if (sleep_after[i])
                fault("a sleep after clock reading " + std::to_string(i) +
                      ", which ends no frame's work");
            const bool top = i % 2 == 1;
            if (top && i < readings.size() - 2 && readings[i] - start >= limit_ns)
                fault("frame " + std::to_string(i / 2 + 1) + " rendered " +
                      std::to_string(readings[i] - start) + " ns after the start");
            continue;
        }
        const int64_t work = readings[i] - readings[i - 1];
        const std::optional<int64_t> slept = sleep_after[i];
        const std::string frame = "frame " + std::to_string(i / 2) + ", whose work took " +
                                  std::to_string(work) + " ns, ";
        if (work >= period_ns) {
            if (slept)
                fault(frame + "slept " + std::to_string(*slept) + " ns");
            else
                ++p.late;
            continue;
        }
        const double expected = period_ns - static_cast<double>(work);
        if (!slept)
            fault(frame + "did not sleep");
        else if (std::abs(static_cast<double>(*slept) - expected) > 1000.0)
            fault(frame + "slept " + std::to_string(*slept) + " ns instead of " +
                  std::to_string(static_cast<int64_t>(expected)) + " ns");
        else
            ++p.on_time;
    }
    const int64_t last_top = readings[readings.size() - 2];
    if (last_top - start < limit_ns)
        fault("the loop ended at a top " + std::to_string(last_top - start) +
              " ns after the start, before the time limit");
    p.total = static_cast<double>(readings.back() - start) * 1e-9;
    return p;
}

TEST(InteractiveRun, EachFrameSleepsTheRestOfItsPeriodAndTheReportCountsWhatWasShown) {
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
    // Every 5th reading waits 30 ms first: when it is a frame's second
    // reading, that frame's work took longer than a period and it must not
    // sleep; when it is a top, the iteration before it lasted longer than a
    // period, which the next frame must not make up by sleeping less.
    run.env["CORVALITH_CLOCK_STALL"] = "5:30";
    ProgramResult r = run_program(run);
    ASSERT_EQ(r.status, 0) << r.err;

    Recording rec = parse_log(read_file(dir.path() + "/clock.log").value_or(""));
    ASSERT_TRUE(rec.ok) << rec.problem;
    Pacing p = check_pacing(rec.events, 2.0);
    for (const std::string& f : p.faults)
        ADD_FAILURE() << f;
    // Two seconds leave room for many frames even when emulated.
    EXPECT_GE(p.on_time, 10u) << r.out;
    EXPECT_GE(p.late, 5u) << r.out;

    // The report gives the frames rendered, and the time from the start
    // stamp to its own reading (both rounded for printing).
    unsigned frames = 0;
    double seconds = 0, fps = 0;
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    ASSERT_EQ(std::sscanf(last.c_str(), "Presented %u frames in %lf seconds (%lf fps)", &frames,
                          &seconds, &fps),
              3)
        << r.out;
    EXPECT_EQ(frames, p.frames) << r.out;
    EXPECT_NEAR(seconds, p.total, 0.0005 + 1e-9) << r.out;
    EXPECT_NEAR(fps, p.frames / p.total, 0.005 + 1e-9) << r.out;
}

} // namespace
