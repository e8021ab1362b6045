// The frame pacing and the time limit of corvalith-cube's interactive mode,
// observed from the outside: the program runs against the fake display device
// with the clock recorder (tests/fakedev/clock) preloaded ahead of it, which
// records every monotonic clock reading, every sleep request and every
// display request of the program. A frame is what the screen is told of (a
// DIRTYFB request while the program's framebuffer is shown); its time is the
// last clock reading before it. After each frame the program must sleep until
// one frame period after that time, unless its own clock says the period is
// over already, in which case it must not sleep at all. The check uses the
// program's own readings, so it holds however busy or slow (emulated) the
// machine is, and however many readings a frame takes.
#include "run_program.h"

#include <drm/drm.h>
#include <drm/drm_mode.h>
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
    enum Kind { reading, sleep, frame } kind = reading;
    int64_t ns = 0; // a reading's time, or the time a sleep asked to end at
};

struct Recording {
    bool ok = false;
    std::string problem;
    std::vector<Event> events; // of the main thread, in call order
};

// The main thread's events in the recorder's log. A relative sleep ends its
// duration after the last reading; an absolute one (TIMER_ABSTIME) at its
// target. Frames are the DIRTYFB requests between the program's framebuffer
// going on screen (the first SETCRTC) and the console coming back (the next).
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
    int mode_sets = 0;
    while (in >> word) {
        long tid = 0;
        long long sec = 0, nsec = 0;
        int clock = 0, flags = 0;
        unsigned long request = 0;
        if (word == "lost") {
            r.problem = "the clock recorder lost calls";
            return r;
        }
        if (word == "clock_nanosleep") {
            in >> tid >> clock >> flags >> sec >> nsec;
        } else if (word == "clock" || word == "nanosleep") {
            in >> tid >> sec >> nsec;
        } else if (word == "ioctl") {
            in >> tid >> std::hex >> request >> std::dec;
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
        if (word == "ioctl") {
            if (request == DRM_IOCTL_MODE_SETCRTC)
                ++mode_sets;
            else if (request == DRM_IOCTL_MODE_DIRTYFB && mode_sets == 1)
                r.events.push_back({Event::frame, 0});
        } else if (word == "clock") {
            r.events.push_back({Event::reading, ns});
            last_reading = ns;
        } else if (word == "clock_nanosleep" && (flags & 1) != 0) { // TIMER_ABSTIME
            r.events.push_back({Event::sleep, ns});
        } else {
            r.events.push_back({Event::sleep, last_reading + ns});
        }
    }
    r.ok = true;
    return r;
}

struct Pacing {
    unsigned frames = 0;  // frames shown
    unsigned on_time = 0; // frames that slept, each checked
    unsigned late = 0;    // frames that took a period or more, and did not sleep
    double total = 0;     // seconds from the first reading to the last
    std::vector<std::string> faults;
};

// The first clock reading is the start stamp, the last the report's. Each
// frame has a time (the last reading before it), which lies before the time
// limit; the first reading after it tells the program whether the period is
// over. Until the next frame the program sleeps, to the end of the period
// exactly, when it is not, and does not sleep when it is. The last reading
// lies at or past the time limit.
Pacing check_pacing(const std::vector<Event>& events, double limit_seconds) {
    Pacing p;
    auto fault = [&](const std::string& what) {
        if (p.faults.size() < 10)
            p.faults.push_back(what);
    };
    std::optional<int64_t> start, last_reading;
    for (const Event& e : events)
        if (e.kind == Event::reading) {
            if (!start)
                start = e.ns;
            last_reading = e.ns;
        }
    if (!start) {
        fault("no clock readings");
        return p;
    }
    const int64_t limit_ns = static_cast<int64_t>(limit_seconds * 1e9);
    std::optional<int64_t> reading; // the last reading so far
    bool reading_since_frame = false;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == Event::reading) {
            reading = events[i].ns;
            reading_since_frame = true;
            continue;
        }
        if (events[i].kind == Event::sleep) {
            if (p.frames == 0)
                fault("a sleep before the first frame");
            continue;
        }
        ++p.frames;
        const std::string frame = "frame " + std::to_string(p.frames);
        if (!reading_since_frame) {
            fault(frame + " has no clock reading of its own");
            continue;
        }
        reading_since_frame = false;
        const int64_t time = *reading;
        if (time - *start >= limit_ns)
            fault(frame + " shown " + std::to_string(time - *start) + " ns after the start");
        // Up to the next frame: the first reading after this one, and the sleeps.
        std::optional<int64_t> checked;
        std::vector<int64_t> sleeps;
        for (size_t j = i + 1; j < events.size() && events[j].kind != Event::frame; ++j) {
            if (events[j].kind == Event::reading && !checked)
                checked = events[j].ns;
            else if (events[j].kind == Event::sleep)
                sleeps.push_back(events[j].ns);
        }
        if (!checked) {
            fault(frame + " is followed by no clock reading");
            continue;
        }
        const int64_t work = *checked - time;
        const std::string whose = frame + ", whose work took " + std::to_string(work) + " ns, ";
        if (work >= period_ns) {
            if (!sleeps.empty())
                fault(whose + "slept");
            else
                ++p.late;
            continue;
        }
        const double end = static_cast<double>(time) + period_ns;
        if (sleeps.empty())
            fault(whose + "did not sleep");
        bool exact = !sleeps.empty();
        for (int64_t s : sleeps)
            if (std::abs(static_cast<double>(s) - end) > 1000.0) {
                fault(whose + "slept to " + std::to_string(s - time) +
                      " ns after its time instead of " +
                      std::to_string(static_cast<int64_t>(period_ns)) + " ns");
                exact = false;
            }
        p.on_time += exact;
    }
    if (*last_reading - *start < limit_ns)
        fault("the run ended " + std::to_string(*last_reading - *start) +
              " ns after the start, before the time limit");
    p.total = static_cast<double>(*last_reading - *start) * 1e-9;
    return p;
}

TEST(InteractiveRun, EachFrameSleepsTheRestOfItsPeriodAndTheReportCountsWhatWasShown) {
    TempDir dir;
    ProgramRun run;
    run.argv = {cube, "--mute", "--seconds", "2"};
    // The recorder first, so that it sees the requests the fake serves.
    run.env["LD_PRELOAD"] = std::string(CORVALITH_CLOCK_RECORDER) + ":" + CORVALITH_FAKE_DRM;
    run.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    run.env["CORVALITH_FAKE_DRM_LOG"] = dir.path() + "/drm.log";
    run.env["CORVALITH_FAKE_DRM_STATE"] = dir.path() + "/state";
    run.env["CORVALITH_FAKE_DRM_SCANOUT"] = dir.path() + "/scanout.ppm";
    run.env["CORVALITH_FAKE_DRM_DRIVER"] = CORVALITH_EXPECTED_DRIVER;
    run.env["CORVALITH_FAKE_DRM_MODE"] = "320x240";
    // The driver takes DIRTYFB, so that every frame tells it what changed.
    run.env["CORVALITH_FAKE_DRM_DIRTYFB"] = "accept";
    run.env["CORVALITH_CUBE_MUTE"] = std::nullopt;
    run.env["CORVALITH_CLOCK_LOG"] = dir.path() + "/clock.log";
    // Every 5th reading waits 30 ms first: when it is the one after a frame,
    // that frame's work took longer than a period and it must not sleep; when
    // it is a frame's time, the iteration before it lasted longer than a
    // period, which that frame must not make up by sleeping less.
    run.env["CORVALITH_FAULTS"] = "clock.monotonic%5:30ms";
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

    // The report gives the frames shown, and the time from the start stamp to
    // its own reading (both rounded for printing).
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
