// corvalith-cube's interactive mode run as a program against the fake display
// device (tests/fakedev/drm, preloaded), muted or with the virtual sound card
// of the music tests: the requests it sends, its failures, what it prints,
// the files it writes and the screen it gives back.
#include "background.h"
#include "present.h"
#include "render_internal.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string cube = CORVALITH_CUBE_PATH;
// The driver name this build insists on (CORVALITH_DRM_DRIVER).
const std::string driver = CORVALITH_EXPECTED_DRIVER;

using Knobs = std::map<std::string, std::string>;

std::string errno_text(int error) {
    return std::strerror(error);
}

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string join(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// A log line of a call that an injected fault turned away before it was
// served: its name, the card for a card other than card0, and the result
// ("NAME -> -ERRNO", "NAME card=1 -> -ERRNO"); it carries no field.
bool carries_nothing(const std::string& line) {
    const size_t name_end = line.find(' ');
    const size_t arrow = line.find(" -> ");
    if (name_end == std::string::npos || arrow == std::string::npos)
        return false;
    const std::string carried = line.substr(name_end, arrow - name_end);
    return carried.empty() ||
           (carried.rfind(" card=", 0) == 0 && carried.find(' ', 1) == std::string::npos);
}

// One run's fake display: its knobs, and the log and state it leaves.
class FakeDisplay {
  public:
    explicit FakeDisplay(Knobs knobs = {}) : knobs_(std::move(knobs)) {}

    std::string knob(const std::string& name) const {
        auto it = knobs_.find(name);
        return it == knobs_.end() ? "" : it->second;
    }

    ProgramRun run(const std::vector<std::string>& args, const std::string& program = cube) const {
        ProgramRun r;
        r.argv.push_back(program);
        r.argv.insert(r.argv.end(), args.begin(), args.end());
        r.env["LD_PRELOAD"] = CORVALITH_FAKE_DRM;
        // The sanitizer build's program carries its own runtime, which would
        // otherwise refuse to come second.
        r.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        r.env["CORVALITH_FAKE_DRM_LOG"] = log_path();
        r.env["CORVALITH_FAKE_DRM_STATE"] = dir_.path() + "/state";
        r.env["CORVALITH_FAKE_DRM_SCANOUT"] = scanout_path();
        r.env["CORVALITH_FAKE_DRM_MONITOR"] = monitor_path();
        r.env["CORVALITH_CUBE_MUTE"] = std::nullopt;
        r.env["CORVALITH_FAKE_DRM_DRIVER"] = driver;
        // Every /dev/dri/cardN is the fake's: card0 as the settings below
        // describe it, unless CARDS says otherwise, and no other.
        r.env["CORVALITH_FAKE_DRM_CARDS"] = "*";
        r.env["CORVALITH_CUBE_DRM_DRIVER"] = std::nullopt;
        // FAULTS: the rules of CORVALITH_FAULTS (tests/fakedev/fault_rules.h);
        // CUBE_DRM_DRIVER: the program's own CORVALITH_CUBE_DRM_DRIVER; every
        // other knob is a setting of the fake display.
        for (const auto& [name, value] : knobs_) {
            if (name == "FAULTS")
                r.env["CORVALITH_FAULTS"] = value;
            else if (name == "CUBE_DRM_DRIVER")
                r.env["CORVALITH_CUBE_DRM_DRIVER"] = value;
            else
                r.env["CORVALITH_FAKE_DRM_" + name] = value;
        }
        return r;
    }

    std::string log_path() const { return dir_.path() + "/log"; }
    std::string scanout_path() const { return dir_.path() + "/scanout.ppm"; }
    std::string monitor_path() const { return dir_.path() + "/monitor.ppm"; }
    const std::string& dir() const { return dir_.path(); }

    std::vector<std::string> log() const { return lines_of(read_file(log_path()).value_or("")); }

    // The request names in the order they came, refused ones included.
    std::string names() const {
        std::vector<std::string> words;
        for (const auto& line : log())
            words.push_back(line.substr(0, line.find(' ')));
        return join(words);
    }

    // The value of `key` in the nth line (1: the first) of request `name`;
    // with answer set, from the answer after the result ("-> 0; key=value").
    // Empty when there is none. A call an injected fault turned away before
    // it was served ("NAME -> -ERRNO", nothing carried) is not counted.
    std::string field(const std::string& name, const std::string& key, int answer = 0,
                      int nth = 1) const {
        for (const auto& line : log()) {
            if (line.substr(0, line.find(' ')) != name || carries_nothing(line) || --nth > 0)
                continue;
            const size_t arrow = line.find(" -> ");
            std::string part = answer ? line.substr(arrow) : line.substr(0, arrow);
            part += ' ';
            const size_t at = part.find(' ' + key + '=');
            if (at == std::string::npos)
                return "";
            const size_t from = at + key.size() + 2;
            return part.substr(from, part.find(' ', from) - from);
        }
        return "";
    }

    // The log without the calls an injected EINTR turned away, and without
    // the repeats of a SET_MASTER that another holder of the role refused
    // (EBUSY): their number depends on the time the holder keeps it.
    std::vector<std::string> served() const {
        std::vector<std::string> lines;
        for (const auto& line : log()) {
            if (line.find(" -> -4") != std::string::npos)
                continue;
            if (!lines.empty() && line.rfind("SET_MASTER", 0) == 0 && lines.back() == line &&
                line.find(" -> -16") != std::string::npos)
                continue;
            lines.push_back(line);
        }
        return lines;
    }

    // The request names of served(), in order.
    std::string served_names() const {
        std::vector<std::string> words;
        for (const auto& line : served())
            words.push_back(line.substr(0, line.find(' ')));
        return join(words);
    }

    std::map<std::string, std::string> state() const {
        std::map<std::string, std::string> s;
        for (const auto& line : lines_of(read_file(dir_.path() + "/state").value_or(""))) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                s[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return s;
    }

  private:
    Knobs knobs_;
    TempDir dir_;
};

// The device as the console had it, with nothing of the program's left: its
// framebuffer (71) on the CRTC in its mode, or the CRTC as it was when it was
// off, and every CRTC of every card as the console left it (framebuffer,
// position, mode, connectors); no master, no descriptor, object or mapping.
void expect_console_back(const FakeDisplay& d, const std::string& context = "") {
    auto s = d.state();
    ASSERT_FALSE(s.empty()) << context << ": the fake display left no state";
    EXPECT_EQ(s["as_console"], "1") << context << ": " << s["crtcs"];
    const std::string off = d.knob("CRTC_OFF");
    EXPECT_EQ(s["master"], "0") << context;
    EXPECT_EQ(s["open_files"], "0") << context;
    EXPECT_EQ(s["framebuffers"], "0") << context;
    EXPECT_EQ(s["dumb_buffers"], "0") << context;
    EXPECT_EQ(s["mappings"], "0") << context;
    EXPECT_EQ(s["padding_untouched"], "1") << context;
    if (!d.knob("CARDS").empty())
        return; // the first CRTC below is one card's among several
    EXPECT_EQ(s["crtc_fb"], off == "nofb" ? "0" : "71") << context;
    EXPECT_EQ(s["crtc_x"], "0") << context;
    EXPECT_EQ(s["crtc_y"], "0") << context;
    EXPECT_EQ(s["crtc_mode_valid"], off == "nomode" ? "0" : "1") << context;
    EXPECT_EQ(s["crtc_mode_is_console"], off == "nomode" ? "0" : "1") << context;
    EXPECT_EQ(s["crtc_connector"], "51") << context;
}

std::string banner(unsigned w, unsigned h, const std::string& label) {
    return "Corvalith rotating cube | " + std::to_string(w) + "x" + std::to_string(h) +
           " XRGB8888 | " + label + "\n";
}

struct Report {
    bool ok = false;
    unsigned frames = 0;
    double seconds = 0;
    double fps = 0;
};

// The report: the last line of out, which must end it.
Report report_of(const std::string& out) {
    Report r;
    std::vector<std::string> lines = lines_of(out);
    if (lines.empty() || out.back() != '\n')
        return r;
    char tail = 0;
    r.ok = std::sscanf(lines.back().c_str(), "Presented %u frames in %lf seconds (%lf fps)%c",
                       &r.frames, &r.seconds, &r.fps, &tail) == 3;
    return r;
}

// The report's figures agree with each other and with pacing to at most
// one frame per 60th of a second.
void expect_consistent(const Report& r, const std::string& out) {
    ASSERT_TRUE(r.ok) << out;
    // Both figures are rounded for printing (to 0.0005 s and 0.005 fps).
    const double t = r.seconds > 0 ? r.seconds : 1.0;
    EXPECT_NEAR(r.fps, r.frames / t, 0.005 + r.frames * 0.0006 / (t * t)) << out;
    EXPECT_LE(r.frames, static_cast<unsigned>(r.seconds * 60.0) + 1) << out;
}

// Runs the program; pause_ms after `trigger` has appeared on its standard
// output, sends it sig.
ProgramResult run_signalled_after(const ProgramRun& run, const std::string& trigger, int pause_ms,
                                  int sig) {
    Child child(run);
    if (child.wait_for_output(trigger)) {
        child.read_for(pause_ms / 1000.0);
        child.send(sig);
    }
    child.wait(-1);
    return ProgramResult{child.status, child.signal, child.out, child.err};
}

// Runs the program with standard output a pipe whose reader has gone.
ProgramResult run_with_stdout_unread(ProgramRun run) {
    run.stdout_reader_gone = true;
    return run_program(run);
}

// Runs the program with standard output on a device where every write fails
// for want of space.
ProgramResult run_with_stdout_full(ProgramRun run) {
    run.stdout_path = "/dev/full";
    return run_program(run);
}

// ---------------------------------------------------------------------------
// Pictures

struct Picture {
    unsigned width = 0, height = 0;
    std::string rgb; // width * height * 3 bytes
};

bool parse_ppm(const std::string& file, Picture& p) {
    int header = 0;
    if (std::sscanf(file.c_str(), "P6\n%u %u\n255\n%n", &p.width, &p.height, &header) != 2 ||
        header == 0)
        return false;
    p.rgb = file.substr(static_cast<size_t>(header));
    return p.rgb.size() == size_t{p.width} * p.height * 3;
}

// The part of a w x h screen that the cube covers at some time in its first
// 12 seconds, widened by a few pixels for the times between the samples.
DirtyRect cube_reach(unsigned w, unsigned h) {
    DirtyRect reach{INT32_MAX, INT32_MAX, 0, 0};
    FaceRecord records[max_face_records];
    for (int i = 0; i <= 12 * 240; ++i) {
        FaceBounds bounds;
        build_face_records(w, h, i / 240.0, records, bounds);
        DirtyRect r = clip_bounds(bounds, w, h);
        reach = DirtyRect{std::min(reach.x0, r.x0), std::min(reach.y0, r.y0),
                          std::max(reach.x1, r.x1), std::max(reach.y1, r.y1)};
    }
    return DirtyRect{reach.x0 - 4, reach.y0 - 4, reach.x1 + 4, reach.y1 + 4};
}

// Every pixel that no frame of the first 12 seconds can reach must be the
// background's own: a picture read with a wrong stride or with rows from a
// wrong place is not.
void expect_background_outside_the_cube(const std::string& file, unsigned w, unsigned h,
                                        const std::string& what) {
    Picture p;
    ASSERT_TRUE(parse_ppm(file, p)) << what << ": not a P6 picture";
    ASSERT_EQ(p.width, w) << what;
    ASSERT_EQ(p.height, h) << what;
    std::vector<uint32_t> background(size_t{w} * h);
    fill_background(Canvas{background.data(), w, h, w});
    const DirtyRect reach = cube_reach(w, h);
    ASSERT_LT(int64_t{reach.x1 - reach.x0} * (reach.y1 - reach.y0), int64_t{w} * h * 3 / 4)
        << what << ": the cube's reach leaves too little background to check";
    size_t differing = 0;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            if (int(x) >= reach.x0 && int(x) < reach.x1 && int(y) >= reach.y0 && int(y) < reach.y1)
                continue;
            const uint32_t b = background[size_t{y} * w + x];
            const unsigned char* px =
                reinterpret_cast<const unsigned char*>(p.rgb.data()) + (size_t{y} * w + x) * 3;
            if (px[0] != ((b >> 16) & 0xff) || px[1] != ((b >> 8) & 0xff) || px[2] != (b & 0xff))
                ++differing;
        }
    EXPECT_EQ(differing, 0u) << what << ": pixels outside the cube's reach differ";
    // And the cube is there: inside its reach the picture is not background.
    bool cube_seen = false;
    for (int y = std::max(reach.y0, 0); y < std::min<int>(reach.y1, h) && !cube_seen; ++y)
        for (int x = std::max(reach.x0, 0); x < std::min<int>(reach.x1, w) && !cube_seen; ++x) {
            const uint32_t b = background[size_t(y) * w + x];
            const unsigned char* px =
                reinterpret_cast<const unsigned char*>(p.rgb.data()) + (size_t(y) * w + x) * 3;
            cube_seen =
                px[0] != ((b >> 16) & 0xff) || px[1] != ((b >> 8) & 0xff) || px[2] != (b & 0xff);
        }
    EXPECT_TRUE(cube_seen) << what << ": no cube on the picture";
}

// ---------------------------------------------------------------------------
// A whole run

TEST(InteractiveRun, RequestSequenceOfAWholeRun) {
    FakeDisplay d(Knobs{{"MODE", "800x600"}, {"PITCH_PAD", "64"}});
    const double started = now_seconds();
    ProgramResult r = run_program(d.run({"--mute", "--seconds", "1"}));
    const double wall = now_seconds() - started;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string head = banner(800, 600, "silent");
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    Report rep = report_of(r.out);
    expect_consistent(rep, r.out);
    EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
    EXPECT_GE(rep.seconds, 1.0);
    EXPECT_GE(wall, 1.0);
    EXPECT_GT(rep.frames, 0u);

    // The requests in order: the device opened, the display looked at, one
    // buffer made, wrapped, mapped and shown; then the console put back and
    // everything released, newest first. The whole primed screen is marked as
    // written once; this driver has no such request and is not asked again.
    EXPECT_EQ(d.names(), "open VERSION SET_MASTER GETRESOURCES GETRESOURCES GETCRTC CREATE_DUMB "
                         "ADDFB2 MAP_DUMB mmap DIRTYFB SETCRTC SETCRTC munmap RMFB DESTROY_DUMB "
                         "close");
    // What each request carried that the kernel acts on. The device is
    // opened for reading and writing, and not inherited by programs started
    // from this one.
    const unsigned long open_flags = std::stoul(d.field("open", "flags"), nullptr, 16);
    EXPECT_EQ(open_flags & O_ACCMODE, unsigned(O_RDWR));
    EXPECT_NE(open_flags & O_CLOEXEC, 0u);
    // One buffer of the mode's size, 32 bits a pixel; the driver's pitch
    // (800 * 4 + 64 = 3264) and size (600 rows of it, in whole pages) are
    // the ones used from then on.
    EXPECT_EQ(d.field("CREATE_DUMB", "width"), "800");
    EXPECT_EQ(d.field("CREATE_DUMB", "height"), "600");
    EXPECT_EQ(d.field("CREATE_DUMB", "bpp"), "32");
    EXPECT_EQ(d.field("CREATE_DUMB", "pitch", 1), "3264");
    EXPECT_EQ(d.field("CREATE_DUMB", "size", 1), "1961984");
    EXPECT_EQ(d.field("ADDFB2", "format"), "XR24");
    EXPECT_EQ(d.field("ADDFB2", "pitch"), "3264");
    EXPECT_EQ(d.field("mmap", "length"), "1961984");
    EXPECT_EQ(d.field("mmap", "offset"), d.field("MAP_DUMB", "offset", 1));
    EXPECT_EQ(d.field("munmap", "length"), "1961984");
    // Our framebuffer shown in the console's own mode, then the console's.
    EXPECT_EQ(d.field("SETCRTC", "fb"), d.field("ADDFB2", "fb", 1));
    EXPECT_EQ(d.field("SETCRTC", "mode_is_console"), "1");
    EXPECT_EQ(d.field("SETCRTC", "fb", 0, 2), "71");
    EXPECT_EQ(d.field("SETCRTC", "mode_is_console", 0, 2), "1");
    EXPECT_EQ(d.field("close", "leaked_fbs"), "0");
    EXPECT_EQ(d.field("close", "leaked_dumbs"), "0");
    // Every request but the refused DIRTYFB went through.
    for (const auto& line : d.log()) {
        if (line.rfind("DIRTYFB", 0) != 0) {
            EXPECT_NE(line.find(" -> 0"), std::string::npos) << line;
        }
    }
    expect_console_back(d);
    EXPECT_EQ(d.state()["ours_shown"], "1");
    // What the program's framebuffer showed last: a frame of the cube on the
    // background, with the padded rows kept apart.
    expect_background_outside_the_cube(read_file(d.scanout_path()).value_or(""), 800, 600,
                                       "last picture shown");
}

// ---------------------------------------------------------------------------
// Bring-up failures

struct Failure {
    Knobs knobs;
    const char* label;
    int error;
    std::string names; // the requests, in order
};

const char* const up_to_getcrtc = "open VERSION SET_MASTER GETRESOURCES GETRESOURCES GETCRTC";

std::vector<Failure> failures() {
    const std::string g = up_to_getcrtc;
    auto seq = [&](const std::string& tail) { return g + " " + tail; };
    const char* open_text = "open Brevantix DRM display";
    // A card of another driver is closed after its name, before the master
    // role is asked for.
    const std::string another = "open VERSION close";
    const std::string looked = "open VERSION SET_MASTER GETRESOURCES close";
    return {
        // No card0 at all: no display.
        {{{"FAULTS", "drm.open:ENOENT"}}, open_text, ENODEV, "open"},
        {{{"FAULTS", "drm.open:EACCES"}}, open_text, EACCES, "open"},
        {{{"FAULTS", "drm.VERSION:EINVAL"}}, open_text, EINVAL, "open VERSION close"},
        // A display server keeps the role: asked again for a while, then refused.
        {{{"MASTER_BUSY", "1"}}, open_text, EBUSY, "open VERSION SET_MASTER close"},
        {{{"FAULTS", "drm.SET_MASTER:EACCES"}}, open_text, EACCES, "open VERSION SET_MASTER close"},
        {{{"FAULTS", "drm.GETRESOURCES#1:EFAULT"}}, open_text, EFAULT, looked},
        // No mode setting (a render-only GPU): not a display.
        {{{"FAULTS", "drm.GETRESOURCES#1:EOPNOTSUPP"}}, open_text, ENODEV, looked},
        {{{"FAULTS", "drm.GETRESOURCES#2:EIO"}},
         open_text,
         EIO,
         "open VERSION SET_MASTER GETRESOURCES GETRESOURCES close"},
        // Another driver: refused after its name, before anything is asked
        // of the card or made.
        {{{"DRIVER", driver + "2"}}, open_text, ENODEV, another},
        {{{"DRIVER", driver.substr(0, driver.size() - 1)}}, open_text, ENODEV, another},
        {{{"DRIVER", char(std::toupper(driver[0])) + driver.substr(1)}},
         open_text,
         ENODEV,
         another},
        // A name longer than the 31 bytes asked for arrives cut short.
        {{{"DRIVER", driver + std::string(40, 'x')}}, open_text, ENODEV, another},
        // The name in the environment replaces the compiled one, exactly;
        // an empty one is the compiled one.
        {{{"CUBE_DRM_DRIVER", driver + "2"}}, open_text, ENODEV, another},
        {{{"DRIVER", "vkms"}, {"CUBE_DRM_DRIVER", ""}}, open_text, ENODEV, another},
        {{{"DRIVER", "vkms"}, {"CUBE_DRM_DRIVER", "vkm"}}, open_text, ENODEV, another},
        // No CRTC or no connector to show anything on.
        {{{"CRTCS", "0"}}, open_text, ENODEV, looked},
        {{{"CONNECTORS", "0"}}, open_text, ENODEV, looked},
        {{{"FAULTS", "drm.GETCRTC:EINVAL"}}, open_text, EINVAL, seq("close")},
        // The CRTC is off.
        {{{"CRTC_OFF", "nofb"}}, open_text, ENODEV, seq("close")},
        {{{"CRTC_OFF", "nomode"}}, open_text, ENODEV, seq("close")},
        // Several CRTCs or connectors: each CRTC asked until one is lit, then
        // each connector's encoder; none lit, or a request refused.
        {{{"CARDS", driver + ":off,off/2"}}, open_text, ENODEV, seq("GETCRTC close")},
        {{{"CARDS", driver + ":off,1/2"}, {"FAULTS", "drm.GETCRTC#2:EIO"}},
         open_text,
         EIO,
         seq("GETCRTC close")},
        {{{"CARDS", driver + ":1,off/2"}, {"FAULTS", "drm.GETCONNECTOR:EIO"}},
         open_text,
         EIO,
         seq("GETCONNECTOR close")},
        {{{"CARDS", driver + ":1,off/2"}, {"FAULTS", "drm.GETENCODER:ENOENT"}},
         open_text,
         ENOENT,
         seq("GETCONNECTOR GETENCODER close")},
        // Several cards, none fits: each closed in turn; the first reason a
        // card could not be looked at is the one given.
        {{{"CARDS", "vgem:render;vkms"}}, open_text, ENODEV, another + " " + another},
        {{{"CARDS", "vgem:render"}, {"CUBE_DRM_DRIVER", "vgem"}}, open_text, ENODEV, looked},
        {{{"CARDS", "vgem:render;" + driver + ":busy"}},
         open_text,
         EBUSY,
         another + " open VERSION SET_MASTER close"},
        {{{"CARDS", "-;" + driver + ";vkms"}, {"FAULTS", "drm.open@/dev/dri/card1:EACCES"}},
         open_text,
         EACCES,
         "open " + another},
        {{{"CARDS", driver + ":off/1;" + driver}, {"FAULTS", "drm.VERSION#2:EIO"}},
         open_text,
         EIO,
         seq("close open VERSION close")},
        {{{"FAULTS", "drm.CREATE_DUMB:ENOMEM"}}, open_text, ENOMEM, seq("CREATE_DUMB close")},
        // Mode sizes just outside the limits.
        {{{"MODE", "319x480"}}, open_text, EINVAL, seq("close")},
        {{{"MODE", "3841x2160"}}, open_text, EINVAL, seq("close")},
        {{{"MODE", "640x239"}}, open_text, EINVAL, seq("close")},
        {{{"MODE", "3840x2161"}}, open_text, EINVAL, seq("close")},
        // The driver's pitch or size cannot hold the mode: the buffer goes again.
        {{{"PITCH_PAD", "-4"}}, open_text, EOVERFLOW, seq("CREATE_DUMB DESTROY_DUMB close")},
        {{{"PITCH_PAD", "2"}}, open_text, EOVERFLOW, seq("CREATE_DUMB DESTROY_DUMB close")},
        {{{"MODE", "640x480"}, {"SIZE_SHORT", "1"}},
         open_text,
         EOVERFLOW,
         seq("CREATE_DUMB DESTROY_DUMB close")},
        {{{"FAULTS", "drm.ADDFB2:EINVAL"}},
         open_text,
         EINVAL,
         seq("CREATE_DUMB ADDFB2 DESTROY_DUMB close")},
        {{{"FAULTS", "drm.MAP_DUMB:EINVAL"}},
         open_text,
         EINVAL,
         seq("CREATE_DUMB ADDFB2 MAP_DUMB RMFB DESTROY_DUMB close")},
        {{{"FAULTS", "drm.mmap:ENOMEM"}},
         open_text,
         ENOMEM,
         seq("CREATE_DUMB ADDFB2 MAP_DUMB mmap RMFB DESTROY_DUMB close")},
        {{{"FAULTS", "drm.SETCRTC:EINVAL"}},
         "enable cube framebuffer",
         EINVAL,
         seq("CREATE_DUMB ADDFB2 MAP_DUMB mmap DIRTYFB SETCRTC munmap RMFB DESTROY_DUMB close")},
        {{{"FAULTS", "drm.SETCRTC:EACCES"}},
         "enable cube framebuffer",
         EACCES,
         seq("CREATE_DUMB ADDFB2 MAP_DUMB mmap DIRTYFB SETCRTC munmap RMFB DESTROY_DUMB close")},
    };
}

std::string describe(const Knobs& knobs) {
    std::string s;
    for (const auto& [k, v] : knobs)
        s += k + "=" + v + " ";
    return s;
}

void expect_failure(const Failure& f, const Knobs& extra) {
    Knobs knobs = f.knobs;
    for (const auto& [name, value] : extra) {
        // Rules are added after the failure's own, which a request's own
        // rule would win over anyway.
        if (name == "FAULTS" && knobs.count(name))
            knobs[name] += "," + value;
        else
            knobs.insert({name, value});
    }
    const std::string what = describe(knobs);
    FakeDisplay d(knobs);
    ProgramResult r = run_program(d.run({"--mute", "--seconds", "5"}));
    EXPECT_EQ(r.status, 1) << what << r.err;
    EXPECT_EQ(r.err, std::string(f.label) + ": " + errno_text(f.error) + "\n") << what;
    EXPECT_EQ(r.out, "") << what;
    // Exactly what was made is released, newest first; the EINTR calls
    // aside, the requests are the same.
    std::vector<std::string> names;
    for (const auto& line : d.served())
        names.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(join(names), f.names) << what;
    // The console was never touched: no mode set went through.
    for (const auto& line : d.served())
        EXPECT_TRUE(line.rfind("SETCRTC", 0) != 0 || line.find(" -> 0") == std::string::npos)
            << what << line;
    expect_console_back(d, what);
    EXPECT_EQ(d.state()["ours_shown"], "0") << what;
}

TEST(InteractiveRun, BringUpFailuresReleaseWhatWasMadeAndLeaveTheConsole) {
    for (const Failure& f : failures())
        expect_failure(f, {});
}

TEST(InteractiveRun, InterruptedRequestsChangeNoFailure) {
    for (const Failure& f : failures())
        expect_failure(f, {{"FAULTS", "drm.ioctl:EINTR*2"}});
}

// A scene allocation that fails, each in turn: the background, the band
// buffers of the render threads, the row table. The run reports it, gives the
// display it brought up back newest first, and leaves the console untouched.
TEST(InteractiveRun, AFailedSceneAllocationReleasesTheDisplay) {
    const uint32_t w = 640, h = 480; // the fake display's mode
    const size_t threads = sysconf(_SC_NPROCESSORS_ONLN) >= 2 ? 2 : 1;
    const size_t sizes[] = {size_t{w} * h * 4, size_t{w} * 4 * cube::band_rows_for(w) * threads,
                            size_t{h} * sizeof(RowExtent)};
    for (size_t size : sizes) {
        const std::string what = "malloc of " + std::to_string(size) + " bytes";
        FakeDisplay d;
        ProgramRun run = d.run({"--mute", "--seconds", "5"});
        run.env["LD_PRELOAD"] = std::string(CORVALITH_FAILING_MALLOC) + ":" + CORVALITH_FAKE_DRM;
        run.env["CORVALITH_FAIL_MALLOC"] = std::to_string(size);
        ProgramResult r = run_program(run);
        EXPECT_EQ(r.status, 1) << what << r.err;
        EXPECT_EQ(r.err, "allocate scene buffers: " + errno_text(ENOMEM) + "\n") << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(d.names(), std::string(up_to_getcrtc) +
                                 " CREATE_DUMB ADDFB2 MAP_DUMB mmap munmap RMFB DESTROY_DUMB close")
            << what;
        expect_console_back(d, what);
        EXPECT_EQ(d.state()["ours_shown"], "0") << what;
    }
}

// The display record's owners give back what was made, newest first, also
// when nothing calls kms_close: after each failure of the table, and after a
// bring-up that showed our framebuffer, the same requests as the program's
// teardown, and the console back.
TEST(InteractiveRun, TheDisplayRecordsEndReleasesWhatWasMadeNewestFirst) {
    std::vector<Failure> cases = failures();
    cases.push_back({{},
                     "",
                     0,
                     std::string(up_to_getcrtc) +
                         " CREATE_DUMB ADDFB2 MAP_DUMB mmap DIRTYFB SETCRTC SETCRTC "
                         "munmap RMFB DESTROY_DUMB close"});
    // Without interruptions, and with every request of the device turned
    // away twice (EINTR) before it goes through.
    for (const int eintr : {0, 2}) {
        for (const Failure& f : cases) {
            Knobs knobs = f.knobs;
            if (eintr != 0) {
                // After the failure's own rule, which wins for its request.
                const std::string rule = "drm.ioctl:EINTR*" + std::to_string(eintr);
                knobs["FAULTS"] += (knobs["FAULTS"].empty() ? "" : ",") + rule;
            }
            const std::string what = describe(knobs);
            FakeDisplay d(knobs);
            ProgramResult r = run_program(d.run({}, CORVALITH_DISPLAY_RECORD_END));
            EXPECT_EQ(r.status, f.error == 0 ? 0 : 1) << what << r.err;
            EXPECT_EQ(r.err, "") << what;
            std::vector<std::string> names;
            for (const auto& line : d.served())
                names.push_back(line.substr(0, line.find(' ')));
            EXPECT_EQ(join(names), f.names) << what;
            // Each request of the device (named in capitals) that reached
            // the device was turned away eintr times first, and sent again
            // at once; nothing else was (a call the failure's own rule
            // refuses is logged with its name alone: "NAME -> -ERRNO").
            int turned_away = 0;
            for (const auto& line : d.log()) {
                if (line.find(" -> -4") != std::string::npos) {
                    ++turned_away;
                    continue;
                }
                const std::string name = line.substr(0, line.find(' '));
                const bool refused_by_rule = carries_nothing(line);
                const bool reached =
                    std::isupper(static_cast<unsigned char>(name[0])) && !refused_by_rule;
                EXPECT_EQ(turned_away, reached ? eintr : 0) << what << ": before " << line;
                turned_away = 0;
            }
            EXPECT_EQ(turned_away, 0) << what;
            // The whole bring-up and the record's end: 13 requests of the
            // device among 17 calls.
            if (f.error == 0) {
                EXPECT_EQ(d.log().size(), size_t(17 + 13 * eintr)) << what;
            }
            expect_console_back(d, what);
        }
    }
}

TEST(InteractiveRun, InterruptedRequestsChangeNoWholeRun) {
    // Every request of the run, one request alone, and the teardown's last.
    struct Case {
        const char* eintr; // the rule
        std::string only;  // the request it applies to; "all": every one
        int times;
    };
    for (const Case& c :
         {Case{"drm.ioctl:EINTR*3", "all", 3}, Case{"drm.GETCRTC:EINTR*1", "GETCRTC", 1},
          Case{"drm.DESTROY_DUMB:EINTR*4", "DESTROY_DUMB", 4}}) {
        const char* eintr = c.eintr;
        FakeDisplay plain(Knobs{{"PITCH_PAD", "64"}});
        ProgramResult a = run_program(plain.run({"--mute", "--seconds", "1"}));
        FakeDisplay d(Knobs{{"PITCH_PAD", "64"}, {"FAULTS", eintr}});
        ProgramResult b = run_program(d.run({"--mute", "--seconds", "1"}));
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, 0) << eintr << b.err;
        EXPECT_EQ(b.err, "") << eintr;
        EXPECT_EQ(b.out.substr(0, b.out.find('\n')), a.out.substr(0, a.out.find('\n'))) << eintr;
        expect_consistent(report_of(b.out), b.out);
        EXPECT_EQ(d.served(), plain.log()) << eintr;
        // Each request the interruption applies to (a request of the device,
        // named in capitals) was turned away that many times, and each time
        // sent again at once, until it went through; no other was.
        const std::string& only = c.only;
        const int times = c.times;
        int turned_away = 0;
        for (const auto& line : d.log()) {
            const std::string name = line.substr(0, line.find(' '));
            if (line.find(" -> -4") != std::string::npos) {
                ++turned_away;
                continue;
            }
            const bool device_request = std::isupper(static_cast<unsigned char>(name[0]));
            const bool applies = device_request && (only == "all" || name == only);
            EXPECT_EQ(turned_away, applies ? times : 0) << eintr << ": before " << line;
            turned_away = 0;
        }
        expect_console_back(d, eintr);
    }
}

// ---------------------------------------------------------------------------
// Which card, CRTC and connectors

// A board's display among several cards, CRTCs and connectors: the first card
// in number order of the expected driver with a lit CRTC, its first lit CRTC,
// and the connectors whose encoder drives that CRTC.
struct Taken {
    const char* what;
    Knobs knobs;
    std::string names;      // the requests in order (EINTR and EBUSY repeats aside)
    std::string card;       // the card shown on ("0", "1", ...)
    std::string crtc;       // the CRTC
    std::string connectors; // as SETCRTC names them: "51,53"
    std::string console_fb; // the console's framebuffer on that CRTC
};

std::vector<Taken> taken_cases() {
    const std::string up = up_to_getcrtc;
    const std::string shown =
        " CREATE_DUMB ADDFB2 MAP_DUMB mmap DIRTYFB SETCRTC SETCRTC munmap RMFB "
        "DESTROY_DUMB close";
    const std::string another = "open VERSION close ";
    const std::string d = driver;
    const std::string con_enc = " GETCONNECTOR GETENCODER";
    const std::string con = " GETCONNECTOR";
    return {
        {"the display behind a render-only card0",
         {{"CARDS", "vgem:render;" + d}},
         another + up + shown,
         "1",
         "41",
         "51",
         "71"},
        {"a lit card of another driver first",
         {{"CARDS", "vkms;" + d}},
         another + up + shown,
         "1",
         "41",
         "51",
         "71"},
        {"no card0 (a card that went away)",
         {{"CARDS", "-;" + d}},
         up + shown,
         "1",
         "41",
         "51",
         "71"},
        {"a card of the driver with nothing lit first",
         {{"CARDS", d + ":off/1;" + d}},
         up + " close " + up + shown,
         "1",
         "41",
         "51",
         "71"},
        {"a card whose master role a display server keeps first",
         {{"CARDS", d + ":busy;" + d}},
         "open VERSION SET_MASTER close " + up + shown,
         "1",
         "41",
         "51",
         "71"},
        {"a card that cannot be opened first",
         {{"CARDS", d + ";" + d}, {"FAULTS", "drm.open@/dev/dri/card0:EACCES"}},
         "open " + up + shown,
         "1",
         "41",
         "51",
         "71"},
        {"the driver's name from the environment",
         {{"CARDS", "vgem:render;vkms"}, {"CUBE_DRM_DRIVER", "vkms"}},
         another + up + shown,
         "1",
         "41",
         "51",
         "71"},
        {"two CRTCs, the first lit",
         {{"CARDS", d + ":1,off/2"}},
         up + con_enc + con + shown,
         "0",
         "41",
         "51",
         "71"},
        {"two CRTCs, the second lit",
         {{"CARDS", d + ":off,1/2"}},
         up + " GETCRTC" + con_enc + con + shown,
         "0",
         "42",
         "51",
         "72"},
        {"two lit CRTCs: the first taken, the second left",
         {{"CARDS", d + ":1,2"}},
         up + con_enc + con_enc + shown,
         "0",
         "41",
         "51",
         "71"},
        {"the console cloned on two connectors",
         {{"CARDS", d + ":1+2"}},
         up + con_enc + con_enc + shown,
         "0",
         "41",
         "51,52",
         "71"},
        {"a clone on the other CRTC",
         {{"CARDS", d + ":2,1+3"}},
         up + con_enc + con_enc + con_enc + shown,
         "0",
         "41",
         "52",
         "71"},
        {"one CRTC, two connectors without an encoder",
         {{"CARDS", d + ":1/3"}},
         up + con_enc + con + con + shown,
         "0",
         "41",
         "51",
         "71"},
        {"a second CRTC, off", {{"CRTCS", "2"}}, up + con_enc + shown, "0", "41", "51", "71"},
        {"a second connector, not driven",
         {{"CONNECTORS", "2"}},
         up + con_enc + con + shown,
         "0",
         "41",
         "51",
         "71"},
    };
}

// The card a log line's request went to.
std::string card_of(const std::string& line) {
    const size_t at = line.find(" card=");
    return at == std::string::npos ? "0" : line.substr(at + 6, line.find(' ', at + 6) - at - 6);
}

void expect_taken(const Taken& c, const Knobs& extra) {
    Knobs knobs = c.knobs;
    // The kernel makes the first opener of a card with no master its master;
    // a stop signal during the bring-up ends the run after the first frame.
    knobs["OPEN_MASTER"] = "1";
    for (const auto& [name, value] : extra)
        knobs[name] += (knobs[name].empty() ? "" : ",") + value;
    knobs["FAULTS"] += std::string(knobs["FAULTS"].empty() ? "" : ",") + "drm.VERSION#1:SIGTERM";
    const std::string what = std::string(c.what) + ": " + describe(knobs);
    FakeDisplay d(knobs);
    ProgramResult r = run_program(d.run({"--mute"}));
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), banner(640, 480, "silent")) << what;
    EXPECT_EQ(d.served_names(), c.names) << what;
    // Every other card was opened, asked only requests that read (and the
    // master role, which the close ends), and closed before the next one.
    std::string open_card;
    for (const auto& line : d.served()) {
        const std::string name = line.substr(0, line.find(' '));
        const std::string card = card_of(line);
        if (name == "open") {
            if (line.find(" -> 0") == std::string::npos)
                continue; // not opened
            EXPECT_EQ(open_card, "") << what << ": card " << card << " opened beside " << open_card;
            open_card = card;
        } else if (name == "close") {
            EXPECT_EQ(card, open_card) << what;
            open_card.clear();
        } else if (card != c.card) {
            const bool reads = name == "VERSION" || name == "SET_MASTER" ||
                               name == "GETRESOURCES" || name == "GETCRTC" ||
                               name == "GETCONNECTOR" || name == "GETENCODER";
            EXPECT_TRUE(reads) << what << ": " << line;
        }
    }
    // Our framebuffer, then the console's, on the one CRTC with the same
    // connectors; the console exactly as it was on every CRTC of every card.
    for (int nth : {1, 2}) {
        std::string line;
        int seen = 0;
        for (const auto& l : d.served())
            if (l.rfind("SETCRTC", 0) == 0 && ++seen == nth)
                line = l;
        EXPECT_EQ(card_of(line), c.card) << what << ": " << line;
        EXPECT_EQ(d.field("SETCRTC", "crtc", 0, nth), c.crtc) << what;
        EXPECT_EQ(d.field("SETCRTC", "connector", 0, nth), c.connectors) << what;
        EXPECT_EQ(d.field("SETCRTC", "mode_is_console", 0, nth), "1") << what;
    }
    EXPECT_EQ(d.field("SETCRTC", "fb"), d.field("ADDFB2", "fb", 1)) << what;
    EXPECT_EQ(d.field("SETCRTC", "fb", 0, 2), c.console_fb) << what;
    expect_console_back(d, what);
    EXPECT_EQ(d.state()["ours_shown"], "1") << what;
}

TEST(InteractiveRun, TheCardAndCrtcThatShowTheConsoleAreTakenAndGivenBack) {
    for (const Taken& c : taken_cases())
        expect_taken(c, {});
}

TEST(InteractiveRun, InterruptedRequestsChangeNoCardOrCrtcTaken) {
    for (const Taken& c : taken_cases())
        expect_taken(c, {{"FAULTS", "drm.ioctl:EINTR*2"}});
}

// The master role is asked for again while another program holds it a
// moment (a device listing between its open and its DROP_MASTER): a holder
// that lets go within the wait never refuses the display; one that keeps the
// role refuses it after a bounded number of asks, 5 ms apart over 100 ms.
TEST(InteractiveRun, TheMasterRoleIsWaitedForAMomentAndNoLonger) {
    {
        FakeDisplay d(Knobs{{"MASTER_HELD", "90"}, {"FAULTS", "drm.VERSION#1:SIGTERM"}});
        ProgramResult r = run_program(d.run({"--mute"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(d.served_names(), "open VERSION SET_MASTER SET_MASTER GETRESOURCES GETRESOURCES "
                                    "GETCRTC CREATE_DUMB ADDFB2 MAP_DUMB mmap DIRTYFB SETCRTC "
                                    "SETCRTC munmap RMFB DESTROY_DUMB close");
        expect_console_back(d, "held 90 ms");
        EXPECT_EQ(d.state()["ours_shown"], "1");
    }
    for (const Knobs& extra : {Knobs{}, Knobs{{"FAULTS", "drm.ioctl:EINTR*1"}}}) {
        Knobs knobs{{"MASTER_BUSY", "1"}};
        knobs.insert(extra.begin(), extra.end());
        FakeDisplay d(knobs);
        ProgramResult r = run_program(d.run({"--mute", "--seconds", "5"}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "open Brevantix DRM display: " + errno_text(EBUSY) + "\n");
        int asks = 0;
        for (const auto& line : d.log())
            asks += line.rfind("SET_MASTER arg=0 -> -16", 0) == 0;
        EXPECT_GE(asks, 2) << describe(knobs);
        EXPECT_LE(asks, 21) << describe(knobs);
        expect_console_back(d, "kept");
    }
}

TEST(InteractiveRun, ModeSizesAtTheLimitsAreShown) {
    for (const char* mode : {"320x240", "3840x2160", "320x2160", "3840x240"}) {
        FakeDisplay d(Knobs{{"MODE", mode}, {"FAULTS", "drm.VERSION#1:SIGTERM"}});
        ProgramResult r = run_program(d.run({"--mute"}));
        unsigned w = 0, h = 0;
        std::sscanf(mode, "%ux%u", &w, &h);
        EXPECT_EQ(r.status, 0) << mode << r.err;
        EXPECT_EQ(r.err, "") << mode;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), banner(w, h, "silent")) << mode;
        expect_console_back(d, mode);
        EXPECT_EQ(d.state()["ours_shown"], "1") << mode;
    }
}

TEST(InteractiveRun, AFailedRestoreIsReportedAndTheRestOfTheTeardownRuns) {
    FakeDisplay d(Knobs{{"FAULTS", "drm.SETCRTC@console:EIO,drm.VERSION#1:SIGINT"}});
    ProgramResult r = run_program(d.run({"--mute"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "restore console: " + errno_text(EIO) + "\n");
    ASSERT_EQ(r.out.substr(0, r.out.find('\n') + 1), banner(640, 480, "silent"));
    Report rep = report_of(r.out);
    ASSERT_TRUE(rep.ok) << r.out;
    EXPECT_EQ(rep.frames, 0u);
    std::string names = d.names();
    const std::string tail = "SETCRTC SETCRTC munmap RMFB DESTROY_DUMB close";
    ASSERT_GE(names.size(), tail.size());
    EXPECT_EQ(names.substr(names.size() - tail.size()), tail);
    auto s = d.state();
    EXPECT_EQ(s["open_files"], "0");
    EXPECT_EQ(s["framebuffers"], "0");
    EXPECT_EQ(s["dumb_buffers"], "0");
    EXPECT_EQ(s["mappings"], "0");
}

// ---------------------------------------------------------------------------
// Stop signals

TEST(InteractiveRun, AStopSignalDuringBringUpShowsTheFirstFrameAndReportsNoFrames) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const char* request :
             {"VERSION", "GETCRTC", "CREATE_DUMB", "MAP_DUMB", "DIRTYFB", "SETCRTC"}) {
            const std::string what = std::string(request) + " signal " + std::to_string(sig);
            FakeDisplay d(
                Knobs{{"FAULTS", "drm." + std::string(request) + "#1:SIG" + sigabbrev_np(sig)}});
            ProgramResult r = run_program(d.run({"--mute", "--seconds", "30"}));
            EXPECT_EQ(r.status, 0) << what << r.err;
            EXPECT_EQ(r.signal, 0) << what;
            EXPECT_EQ(r.err, "") << what;
            std::vector<std::string> out = lines_of(r.out);
            ASSERT_EQ(out.size(), 2u) << what << r.out;
            EXPECT_EQ(out[0] + "\n", banner(640, 480, "silent")) << what;
            Report rep = report_of(r.out);
            ASSERT_TRUE(rep.ok) << what << r.out;
            EXPECT_EQ(rep.frames, 0u) << what;
            const std::string end = " seconds (0.00 fps)";
            EXPECT_EQ(out[1].rfind("Presented 0 frames in ", 0), 0u) << what << out[1];
            EXPECT_EQ(out[1].substr(out[1].size() - end.size()), end) << what;
            EXPECT_LT(rep.seconds, 30.0) << what;
            // The request the signal cut short was sent again.
            std::string names = d.names();
            EXPECT_NE(names.find(std::string(request) + " " + request), std::string::npos)
                << what << names;
            expect_console_back(d, what);
            EXPECT_EQ(d.state()["ours_shown"], "1") << what;
        }
    }
}

TEST(InteractiveRun, AStopSignalDuringTheTeardownChangesNothing) {
    for (const char* request :
         {"drm.SETCRTC#2:SIGTERM", "drm.RMFB#1:SIGINT", "drm.DESTROY_DUMB#1:SIGHUP"}) {
        FakeDisplay d(Knobs{{"FAULTS", request}});
        ProgramResult r = run_program(d.run({"--mute", "--seconds", "1"}));
        EXPECT_EQ(r.status, 0) << request << r.err;
        EXPECT_EQ(r.err, "") << request;
        Report rep = report_of(r.out);
        expect_consistent(rep, r.out);
        EXPECT_GE(rep.seconds, 1.0) << request;
        expect_console_back(d, request);
    }
}

TEST(InteractiveRun, AStopSignalDuringTheLoopEndsItWithTheReport) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        FakeDisplay d;
        const std::string head = banner(640, 480, "silent");
        ProgramResult r = run_signalled_after(d.run({"--mute"}), head, 300, sig);
        EXPECT_EQ(r.status, 0) << sig << r.err;
        EXPECT_EQ(r.signal, 0) << sig;
        EXPECT_EQ(r.err, "") << sig;
        ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
        EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
        Report rep = report_of(r.out);
        expect_consistent(rep, r.out);
        EXPECT_GE(rep.seconds, 0.3) << sig;
        expect_console_back(d, std::to_string(sig));
        expect_background_outside_the_cube(read_file(d.scanout_path()).value_or(""), 640, 480,
                                           "last picture shown");
    }
}

TEST(InteractiveRun, AStopSignalDuringA4KFrameEndsTheRunWithinTheBound) {
    // At 3840 x 2160 a frame takes a good part of its period on two render
    // threads: signals at a few moments of the loop land in one. The run
    // ends after that frame, within the bound of a stop at any other moment.
    constexpr double bound_s = 0.3;
    // Slack for a loaded machine and for emulation on top of the bound.
    constexpr double slack_s = 3.0;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i) {
        const int sig = signals[i];
        FakeDisplay d(Knobs{{"MODE", "3840x2160"}});
        const std::string head = banner(3840, 2160, "silent");
        ProgramRun run = d.run({"--mute"});
        // No pictures of 25 MB to write at the end: the fake's time, not the
        // program's.
        run.env["CORVALITH_FAKE_DRM_SCANOUT"] = std::nullopt;
        run.env["CORVALITH_FAKE_DRM_MONITOR"] = std::nullopt;
        Child child(run);
        ASSERT_TRUE(child.wait_for_output(head)) << child.err;
        child.read_for(0.2 + 0.007 * i);
        const double signalled = mono_seconds();
        child.send(sig);
        ASSERT_TRUE(child.wait());
        EXPECT_LT(child.ended_at - signalled, bound_s + slack_s) << sig;
        EXPECT_EQ(child.status, 0) << sig << child.err;
        EXPECT_EQ(child.err, "") << sig;
        EXPECT_EQ(lines_of(child.out).size(), 2u) << child.out;
        expect_consistent(report_of(child.out), child.out);
        expect_console_back(d, std::to_string(sig));
    }
}

// The program's threads, from /proc: each one's name and signal mask, by its
// id.
struct ThreadMask {
    std::string name;
    unsigned long long blocked = 0;
};

std::map<int, ThreadMask> thread_masks(int pid) {
    std::map<int, ThreadMask> masks;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return masks;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + e->d_name;
        const std::string status = read_file(task + "/status").value_or("");
        const size_t at = status.find("\nSigBlk:");
        ThreadMask& m = masks[std::atoi(e->d_name)];
        m.name = read_file(task + "/comm").value_or("");
        if (!m.name.empty() && m.name.back() == '\n')
            m.name.pop_back();
        if (at != std::string::npos)
            m.blocked = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    }
    closedir(dir);
    return masks;
}

TEST(InteractiveRun, TheHelperRenderThreadBlocksEverySignal) {
    // Muted: the loop's thread and, with two processors online, the helper
    // that draws half the bands. The stop signals reach the loop's thread;
    // the helper blocks them and every other signal it may block.
    FakeDisplay d;
    Child child(d.run({"--mute", "--seconds", "3"}));
    ASSERT_TRUE(child.wait_for_output(banner(640, 480, "silent"))) << child.err;
    const std::map<int, ThreadMask> masks = thread_masks(child.pid());
    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    const unsigned long long stops = bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP);
    // Those no thread can block, and the two real-time signals the C library
    // keeps for itself.
    const unsigned long long unblockable = bit(SIGKILL) | bit(SIGSTOP) | bit(32) | bit(33);
    ASSERT_EQ(masks.count(child.pid()), 1u);
    EXPECT_EQ(masks.at(child.pid()).blocked & stops, 0u) << "the loop's thread";
    // Under user-mode emulation /proc shows the emulator's own mask of the
    // host thread: it blocks what the program blocks but keeps the signals of
    // its own faults (SIGSEGV, SIGBUS, ...) open, so only the stop signals can
    // be judged there.
    const char* emulator = std::getenv("CORVALITH_TEST_EMULATOR");
    const bool emulated = emulator && *emulator;
    unsigned helpers = 0;
    for (const auto& [tid, mask] : masks) {
        if (mask.name != cube::helper_name)
            continue;
        ++helpers;
        if (emulated)
            EXPECT_EQ(mask.blocked & stops, stops) << std::hex << mask.blocked;
        else
            EXPECT_EQ(mask.blocked | unblockable, ~0ULL) << std::hex << mask.blocked;
    }
    EXPECT_EQ(helpers, sysconf(_SC_NPROCESSORS_ONLN) >= 2 ? 1u : 0u);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 0) << child.err;
}

// ---------------------------------------------------------------------------
// Telling the driver what changed (DIRTYFB)

// One DIRTYFB line of the log.
struct DirtyRequest {
    bool shown = false;   // our framebuffer was on the CRTC (after the first SETCRTC)
    bool refused = false; // turned away before it was looked at (injected error)
    int result = 0;       // 0 or -errno
    unsigned clips = 0;
    DirtyRect rect{0, 0, 0, 0};
    long stale = -1; // pixels the monitor still lacked after it; -1: not said
};

std::vector<DirtyRequest> dirty_requests(const FakeDisplay& d) {
    std::vector<DirtyRequest> requests;
    bool shown = false;
    for (const auto& line : d.log()) {
        if (line.rfind("SETCRTC crtc=41 fb=100 ", 0) == 0 &&
            line.find(" -> 0") != std::string::npos)
            shown = true;
        if (line.rfind("DIRTYFB", 0) != 0)
            continue;
        DirtyRequest q;
        q.shown = shown;
        const size_t arrow = line.find(" -> ");
        q.result = std::atoi(line.c_str() + arrow + 4);
        q.refused = line.rfind("DIRTYFB -> ", 0) == 0;
        std::sscanf(line.c_str(), "DIRTYFB fb=%*u flags=%*u color=%*u clips=%u rect=%d,%d,%d,%d",
                    &q.clips, &q.rect.x0, &q.rect.y0, &q.rect.x1, &q.rect.y1);
        const size_t stale = line.find("; stale=");
        if (stale != std::string::npos)
            q.stale = std::atol(line.c_str() + stale + 8);
        requests.push_back(q);
    }
    return requests;
}

bool contains(const DirtyRect& outer, const DirtyRect& inner) {
    return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && inner.x1 <= outer.x1 &&
           inner.y1 <= outer.y1;
}

std::string text_of(const DirtyRect& r) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict) of a literal put in
    // front of a temporary string.
    std::string text = "{";
    for (int32_t v : {r.x0, r.y0, r.x1, r.y1})
        text += std::to_string(v) + ",";
    text.back() = '}';
    return text;
}

// The frame at time 0 on the background of a w x h screen, as a P6 file.
std::string first_frame_ppm(unsigned w, unsigned h) {
    std::vector<uint32_t> background(size_t{w} * h), scene(size_t{w} * h);
    fill_background(Canvas{background.data(), w, h, w});
    scene = background;
    DirtyRect dirty{0, 0, 0, 0};
    render_frame(Canvas{scene.data(), w, h, w}, background.data(), dirty, 0.0);
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (uint32_t p : scene) {
        ppm += char((p >> 16) & 0xff);
        ppm += char((p >> 8) & 0xff);
        ppm += char(p & 0xff);
    }
    return ppm;
}

TEST(InteractiveRun, ADisplayThatUpdatesOnlyWhenToldShowsTheCubeMoving) {
    // The monitor takes a framebuffer whole when it comes onto the CRTC and
    // afterwards only the rectangles named: without the requests it would
    // keep showing the first frame. Also with every request interrupted
    // twice by a signal, as a driver waiting for the host may be.
    const unsigned w = 480, h = 320;
    for (const Knobs& extra : {Knobs{}, Knobs{{"FAULTS", "drm.DIRTYFB:EINTR*2"}}}) {
        Knobs knobs{{"MODE", "480x320"}, {"PITCH_PAD", "64"}, {"DIRTYFB", "request"}};
        knobs.insert(extra.begin(), extra.end());
        SCOPED_TRACE(describe(knobs));
        FakeDisplay d(knobs);
        ProgramResult r = run_program(d.run({"--mute", "--seconds", "2"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        Report rep = report_of(r.out);
        expect_consistent(rep, r.out);
        ASSERT_GT(rep.frames, 0u) << r.out;
        expect_console_back(d);

        const std::string memory = read_file(d.scanout_path()).value_or("");
        const std::string monitor = read_file(d.monitor_path()).value_or("");
        expect_background_outside_the_cube(monitor, w, h, "the monitor's last picture");
        EXPECT_TRUE(monitor == memory) << "the monitor's last picture is not the last frame";
        EXPECT_FALSE(monitor == first_frame_ppm(w, h)) << "the monitor still shows the first frame";

        // The requests: the whole primed screen, then one per presented frame
        // with the rectangle copied, each leaving nothing unsent. The first
        // copy rectangle holds the first frame's cube (it is wiped there), and
        // every rectangle lies in the cube's reach. An interrupted request is
        // sent again until it goes through.
        std::vector<DirtyRequest> q;
        size_t interrupted = 0;
        for (const DirtyRequest& one : dirty_requests(d)) {
            if (one.result == -EINTR)
                ++interrupted;
            else
                q.push_back(one);
        }
        EXPECT_EQ(interrupted, extra.empty() ? 0 : 2 * q.size());
        ASSERT_FALSE(q.empty());
        EXPECT_FALSE(q[0].shown);
        EXPECT_EQ(q[0].result, 0);
        EXPECT_EQ(text_of(q[0].rect), text_of(DirtyRect{0, 0, int32_t(w), int32_t(h)}));
        EXPECT_EQ(q.size(), rep.frames + 1u);
        FaceRecord records[max_face_records];
        FaceBounds bounds;
        build_face_records(w, h, 0.0, records, bounds);
        const DirtyRect first_cube = clip_bounds(bounds, w, h);
        const DirtyRect reach = cube_reach(w, h);
        for (size_t i = 1; i < q.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i) + " " + text_of(q[i].rect));
            EXPECT_TRUE(q[i].shown);
            EXPECT_EQ(q[i].result, 0);
            EXPECT_EQ(q[i].clips, 1u);
            EXPECT_EQ(q[i].stale, 0) << "pixels written but not named";
            EXPECT_TRUE(contains(reach, q[i].rect)) << "beyond the cube's reach " << text_of(reach);
            if (i == 1) {
                EXPECT_TRUE(contains(q[i].rect, first_cube)) << text_of(first_cube);
            }
        }
    }
}

TEST(InteractiveRun, ADriverThatRefusesDirtyRequestsIsAskedNoMore) {
    // A driver without the request, or one that refuses it, changes nothing
    // but the one request it turned away; a passing shortage is tried again.
    struct Case {
        Knobs knobs;
        int refused_at; // the request (1: priming) after which none comes, 0: none refused
    };
    const Case cases[] = {
        {{}, 1}, // no such request: ENOSYS
        {{{"DIRTYFB", "accept"}, {"FAULTS", "drm.DIRTYFB:EOPNOTSUPP"}}, 1},
        {{{"DIRTYFB", "accept"}, {"FAULTS", "drm.DIRTYFB:EINVAL"}}, 1},
        {{{"DIRTYFB", "request"}, {"FAULTS", "drm.DIRTYFB#2:EOPNOTSUPP"}}, 2}, // the first frame's
        {{{"DIRTYFB", "accept"}, {"FAULTS", "drm.DIRTYFB#3:ENOMEM"}}, 0},      // asked again
    };
    for (const Case& c : cases) {
        const std::string what = describe(c.knobs);
        FakeDisplay d(c.knobs);
        ProgramResult r = run_program(d.run({"--mute", "--seconds", "1"}));
        EXPECT_EQ(r.status, 0) << what << r.err;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), banner(640, 480, "silent")) << what;
        Report rep = report_of(r.out);
        expect_consistent(rep, r.out);
        EXPECT_GE(rep.seconds, 1.0) << what;
        ASSERT_GT(rep.frames, 2u) << what << r.out;
        const std::vector<DirtyRequest> q = dirty_requests(d);
        if (c.refused_at > 0) {
            EXPECT_EQ(q.size(), size_t(c.refused_at)) << what;
            ASSERT_FALSE(q.empty()) << what;
            EXPECT_NE(q.back().result, 0) << what;
        } else {
            EXPECT_EQ(q.size(), rep.frames + 1u) << what;
        }
        expect_console_back(d, what);
        expect_background_outside_the_cube(read_file(d.scanout_path()).value_or(""), 640, 480,
                                           what + " last picture shown");
    }
}

TEST(InteractiveRun, AStopSignalDuringADirtyRequestEndsTheRunAfterThatFrame) {
    // The signal comes while the driver works on the fifth request (the
    // fourth frame's): the request is sent again, the frame is counted, and
    // no other frame follows.
    FakeDisplay d(Knobs{{"DIRTYFB", "request"}, {"FAULTS", "drm.DIRTYFB#5:SIGTERM"}});
    ProgramResult r = run_program(d.run({"--mute", "--seconds", "30"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    Report rep = report_of(r.out);
    expect_consistent(rep, r.out);
    EXPECT_EQ(rep.frames, 4u) << r.out;
    EXPECT_LT(rep.seconds, 30.0);
    const std::vector<DirtyRequest> q = dirty_requests(d);
    ASSERT_EQ(q.size(), 6u);
    EXPECT_EQ(q[4].result, -EINTR);
    EXPECT_EQ(q[5].result, 0);
    EXPECT_EQ(q[5].stale, 0);
    expect_console_back(d);
    EXPECT_TRUE(read_file(d.monitor_path()) == read_file(d.scanout_path()))
        << "the monitor's last picture is not the last frame";
}

// ---------------------------------------------------------------------------
// Time limit and snapshots

struct TimedRun {
    unsigned seconds;
    const char* letters; // snapshots written
};

class TimedSnapshots : public ::testing::TestWithParam<TimedRun> {};

TEST_P(TimedSnapshots, WrittenAtTheirTimesFromTheScanout) {
    const TimedRun& c = GetParam();
    // Padded rows: the snapshots must read the scanout with stride pitch / 4.
    FakeDisplay d(Knobs{{"MODE", "480x320"}, {"PITCH_PAD", "64"}});
    TempDir shots;
    const double started = now_seconds();
    ProgramResult r = run_program(
        d.run({"--mute", "--seconds", std::to_string(c.seconds), "--snapshots", shots.path()}));
    const double wall = now_seconds() - started;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    std::string expected_out = banner(480, 320, "silent");
    for (const char* l = c.letters; *l; ++l)
        expected_out += "Snapshot " + shots.path() + "/cube-" + *l + ".ppm\n";
    ASSERT_EQ(r.out.substr(0, expected_out.size()), expected_out) << r.out;
    EXPECT_EQ(lines_of(r.out).size(), 2 + std::strlen(c.letters)) << r.out;
    Report rep = report_of(r.out);
    expect_consistent(rep, r.out);
    // The limit is on the wall clock from the start of the loop; the report
    // comes after it and the whole run lasts at least as long. The upper
    // bounds leave room for an emulated, busy machine.
    EXPECT_GE(rep.seconds, c.seconds);
    EXPECT_LT(rep.seconds, c.seconds + 5.0);
    EXPECT_GE(wall, rep.seconds);
    EXPECT_LT(wall, c.seconds + 30.0);

    for (char letter : std::string("abc")) {
        const std::string path = shots.path() + "/cube-" + letter + ".ppm";
        auto file = read_file(path);
        if (!std::strchr(c.letters, letter)) {
            EXPECT_FALSE(file) << path;
            continue;
        }
        ASSERT_TRUE(file) << path;
        EXPECT_EQ(file->size(), 15u + 480 * 320 * 3) << path;
        EXPECT_EQ(file->substr(0, 15), "P6\n480 320\n255\n") << path;
        expect_background_outside_the_cube(*file, 480, 320, path);
    }
    expect_console_back(d);
}

void PrintTo(const TimedRun& c, std::ostream* os) {
    *os << "--seconds " << c.seconds << ", snapshots \"" << c.letters << "\"";
}

INSTANTIATE_TEST_SUITE_P(InteractiveRun, TimedSnapshots,
                         ::testing::Values(TimedRun{1, ""}, TimedRun{2, "a"}, TimedRun{3, "ab"},
                                           TimedRun{5, "abc"}),
                         [](const auto& info) {
                             return std::to_string(info.param.seconds) + "_seconds";
                         });

TEST(InteractiveRun, AFailedSnapshotEndsTheRunWithoutAReport) {
    // A directory that is not there, and the empty name, which names no
    // directory and must not turn into "/" by the slash after it. A layer
    // refuses and logs every file the run would create outside the fake's
    // directory.
    for (bool empty : {false, true}) {
        FakeDisplay d;
        const std::string dir = empty ? "" : d.dir() + "/removed";
        SCOPED_TRACE("directory \"" + dir + "\"");
        const std::string refused = d.dir() + "/refused";
        ProgramRun run = d.run({"--mute", "--seconds", "5", "--snapshots", dir});
        run.env["LD_PRELOAD"] = std::string(CORVALITH_WRITE_GUARD) + ":" + CORVALITH_FAKE_DRM;
        run.env["CORVALITH_WRITE_GUARD_DIR"] = d.dir();
        run.env["CORVALITH_WRITE_GUARD_LOG"] = refused;
        run.cwd = d.dir();
        ProgramResult r = run_program(run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "save snapshot: " + errno_text(ENOENT) + "\n");
        EXPECT_EQ(r.out, banner(640, 480, "silent"));
        expect_console_back(d);
        EXPECT_EQ(read_file(refused).value_or(""), "") << "files created elsewhere";
        EXPECT_FALSE(read_file(d.dir() + "/cube-a.ppm"));
    }
}

// A pipe of 4096 bytes (one page) holding 4096 - room bytes, which nobody
// reads while the program runs: a stalled serial console or log collector.
// fds receives both ends; returns the bytes put in, or 0 when it could not
// be made.
size_t unread_pipe(size_t room, int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 0;
    if (fcntl(fds[1], F_SETPIPE_SZ, 4096) != 4096)
        return 0;
    const int flags = fcntl(fds[1], F_GETFL);
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string fill(4096 - room, '#');
    size_t filled = 0;
    for (ssize_t w; filled < fill.size() &&
                    (w = write(fds[1], fill.data() + filled, fill.size() - filled)) > 0;)
        filled += static_cast<size_t>(w);
    fcntl(fds[1], F_SETFL, flags);
    return filled == fill.size() ? filled : 0;
}

// Everything left in the pipe once every writer has gone.
std::string read_rest(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(got));
    return text;
}

TEST(InteractiveRun, AFailedSnapshotIsReportedOnceTheConsoleIsBack) {
    // Standard error is a full pipe that nobody reads until the console is
    // back: the report of the failed snapshot waits there, and must not keep
    // our framebuffer on the screen meanwhile.
    FakeDisplay d;
    ProgramRun run = d.run({"--mute", "--seconds", "5", "--snapshots", d.dir() + "/removed"});
    int err[2] = {-1, -1};
    const size_t filled = unread_pipe(0, err);
    ASSERT_GT(filled, 0u) << std::strerror(errno);
    run.pass_fd = err[1];
    run.pass_as = 2;
    Child child(run);
    close(err[1]);
    ASSERT_TRUE(child.started());
    // The console back, everything released, while standard error is unread.
    bool back = false;
    const double guard = now_seconds() + 20;
    while (!back && now_seconds() < guard) {
        child.read_for(0.01);
        auto s = d.state();
        back = d.names().find("SETCRTC SETCRTC") != std::string::npos && s["crtc_fb"] == "71" &&
               s["open_files"] == "0";
    }
    EXPECT_TRUE(back) << "the console was not given back while standard error was full";
    expect_console_back(d, "standard error unread");
    // Now standard error is read, and the program ends.
    fcntl(err[0], F_SETFL, fcntl(err[0], F_GETFL) | O_NONBLOCK);
    std::string err_text;
    char buf[4096];
    while (child.output_open() && now_seconds() < guard) {
        for (ssize_t got; (got = read(err[0], buf, sizeof buf)) > 0;)
            err_text.append(buf, static_cast<size_t>(got));
        child.read_for(0.01);
    }
    EXPECT_TRUE(child.wait(std::max(0.0, guard - now_seconds())));
    fcntl(err[0], F_SETFL, fcntl(err[0], F_GETFL) & ~O_NONBLOCK);
    err_text += read_rest(err[0]);
    close(err[0]);
    EXPECT_EQ(child.status, 1);
    ASSERT_GE(err_text.size(), filled);
    EXPECT_EQ(err_text.substr(filled), "save snapshot: " + errno_text(ENOENT) + "\n");
    EXPECT_EQ(child.out, banner(640, 480, "silent"));
}

TEST(InteractiveRun, AnUnreadStandardOutputStillGivesTheConsoleBack) {
    // The lines are lost, and the run says so once the console is back.
    FakeDisplay d;
    TempDir shots;
    ProgramResult r =
        run_with_stdout_unread(d.run({"--mute", "--seconds", "2", "--snapshots", shots.path()}));
    EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "write standard output: " + errno_text(EPIPE) + "\n");
    expect_console_back(d);
    EXPECT_EQ(d.state()["ours_shown"], "1");
    EXPECT_TRUE(read_file(shots.path() + "/cube-a.ppm"));
}

TEST(InteractiveRun, AFullStandardOutputEndsWithStatus1OnceTheConsoleIsBack) {
    // A whole run, a run stopped during bring-up (its one line is the report)
    // and a run that takes a snapshot: every line is lost for want of space.
    struct Case {
        Knobs knobs;
        std::vector<std::string> args;
        const char* letters; // snapshots written
    };
    TempDir shots;
    const Case cases[] = {
        {{}, {"--mute", "--seconds", "1"}, ""},
        {{{"FAULTS", "drm.GETCRTC#1:SIGTERM"}}, {"--mute", "--seconds", "30"}, ""},
        {{}, {"--mute", "--seconds", "2", "--snapshots", shots.path()}, "a"},
    };
    for (const Case& c : cases) {
        const std::string what = describe(c.knobs) + join(c.args);
        FakeDisplay d(c.knobs);
        ProgramResult r = run_with_stdout_full(d.run(c.args));
        EXPECT_EQ(r.signal, 0) << what;
        EXPECT_EQ(r.status, 1) << what << r.err;
        EXPECT_EQ(r.err, "write standard output: " + errno_text(ENOSPC) + "\n") << what;
        expect_console_back(d, what);
        EXPECT_EQ(d.state()["ours_shown"], "1") << what;
        for (const char* l = c.letters; *l; ++l)
            EXPECT_TRUE(read_file(shots.path() + "/cube-" + *l + ".ppm")) << what << *l;
    }
}

TEST(InteractiveRun, EveryAcceptedCommandLineRunsTheDisplay) {
    // Stopped during bring-up (through the fake), each runs the real mode to
    // its report. The music is muted through the environment here, so lines
    // without --mute say so on standard error.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--mute"},
        {"--seconds", "86400"},
        {"--seconds", "  7"},
        {"--seconds", "+7"},
        {"--snapshots", "--mute"},
        {"--mute", "--mute", "--seconds", "5", "--seconds", "9"},
        {"--snapshots", "", "--seconds", "1"},
    };
    for (const auto& args : cases) {
        FakeDisplay d(Knobs{{"FAULTS", "drm.GETCRTC#1:SIGTERM"}});
        ProgramRun run = d.run(args);
        run.env["CORVALITH_CUBE_MUTE"] = "1";
        ProgramResult r = run_program(run);
        const bool muted =
            std::find(args.begin(), args.end(), "--mute") != args.end() && args[0] != "--snapshots";
        const std::string what = join(args);
        EXPECT_EQ(r.status, 0) << what << r.err;
        EXPECT_EQ(r.err, muted ? "" : "cube music: muted\n") << what;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), banner(640, 480, "silent")) << what;
        Report rep = report_of(r.out);
        EXPECT_TRUE(rep.ok) << what << r.out;
        EXPECT_EQ(rep.frames, 0u) << what;
        expect_console_back(d, what);
    }
}

// ---------------------------------------------------------------------------
// With music, through the virtual sound card

class WithMusic : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(SYSTEM_ALSA_CONF, R_OK) != 0)
            GTEST_SKIP() << "alsa-lib configuration " << SYSTEM_ALSA_CONF << " is not readable";
    }
    static ProgramRun with_card(const FakeDisplay& d, const std::vector<std::string>& args,
                                const std::string& device) {
        ProgramRun run = d.run(args);
        run.env["ALSA_CONFIG_PATH"] = std::string(SYSTEM_ALSA_CONF) + ":" + VCARD_CONF;
        run.env["CORVALITH_CUBE_PCM"] = device;
        return run;
    }
    static std::string start_line(const std::string& device) {
        return "cube music: " + device + ", S16_LE, 48000 Hz stereo, period=2048 buffer=8192 " +
               "frames\n";
    }
    // The reason of a silent run whose wait for the card was given up, once:
    // "cube music: DEVICE: no answer within N s; silent", N the seconds
    // waited, to a tenth, at least min_s.
    static void expect_given_up(const std::string& err, const std::string& device, double min_s) {
        const std::string head = "cube music: " + device + ": no answer within ";
        const std::string tail = " s; silent\n";
        ASSERT_EQ(err.rfind(head, 0), 0u) << err;
        ASSERT_GT(err.size(), head.size() + tail.size()) << err;
        ASSERT_EQ(err.substr(err.size() - tail.size()), tail) << err;
        const std::string n = err.substr(head.size(), err.size() - head.size() - tail.size());
        ASSERT_TRUE(
            n.size() >= 3 && n[n.size() - 2] == '.' &&
            std::all_of(n.begin(), n.end(), [](char ch) { return ch == '.' || std::isdigit(ch); }))
            << err;
        EXPECT_GE(std::stod(n), min_s - 0.05) << err;
    }
};

TEST_F(WithMusic, BannerSaysTrackerAudioAndTheMusicStopsBeforeTheConsoleReturns) {
    FakeDisplay d;
    // The card logs the frame count of every transfer it is given.
    const std::string transfers = d.dir() + "/transfers";
    const std::string device = "vcard:LOG=" + transfers;
    ProgramResult r = run_program(with_card(d, {"--seconds", "1"}, device));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind(start_line(device), 0), 0u) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), banner(640, 480, "tracker audio"));
    expect_consistent(report_of(r.out), r.out);
    expect_console_back(d);
    // The music was stopped, not cut off by the end of the process: the card's
    // last transfers are the fade, 3000 frames in chunks of 512.
    std::vector<unsigned long> sizes;
    std::istringstream in(read_file(transfers).value_or(""));
    for (unsigned long n; in >> n;)
        sizes.push_back(n);
    ASSERT_GE(sizes.size(), 6u);
    EXPECT_EQ(std::vector<unsigned long>(sizes.end() - 6, sizes.end()),
              (std::vector<unsigned long>{512, 512, 512, 512, 512, 440}));
}

TEST_F(WithMusic, AFailingCardLeavesTheRunSilent) {
    FakeDisplay d;
    ProgramResult r = run_program(with_card(d, {"--seconds", "1"}, "vcard:FAIL=1"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("cube music: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), banner(640, 480, "silent"));
    expect_consistent(report_of(r.out), r.out);
    expect_console_back(d);
}

TEST_F(WithMusic, AStopSignalWhileTheCardOpensEndsTheRunAtOnce) {
    // The card takes 8 s to open. A stop signal a second after our frame went
    // on screen (the music is being set up then), or during the request that
    // puts it there (before the music starts), must end the run within 0.3 s
    // all the same: the report, status 0, the console back, and not a note of
    // music; a wait for the card that was given up says so, once.
    constexpr double open_seconds = 8.0;
    // Slack for a loaded machine and for emulation on top of the 0.3 s.
    constexpr double slack_s = 3.0;
    struct Case {
        const char* what;
        Knobs knobs;
        int sig;
        bool while_opening; // else the fake display sends the signal
    };
    const Case cases[] = {
        {"SIGINT while the card opens", {}, SIGINT, true},
        {"SIGHUP while the card opens", {}, SIGHUP, true},
        {"SIGTERM as our frame goes on screen",
         {{"FAULTS", "drm.SETCRTC#1:SIGTERM"}},
         SIGTERM,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDisplay d(c.knobs);
        ProgramRun run = with_card(d, {}, "vcard:SLOWOPEN=8000");
        const double started = now_seconds();
        double shown = -1;
        double signalled = -1;
        if (c.while_opening) {
            run.signal_number = c.sig;
            run.signal_when = [&] {
                const double now = now_seconds();
                if (shown < 0 && d.names().find("SETCRTC") != std::string::npos)
                    shown = now;
                if (shown < 0 || now < shown + 1.0)
                    return false;
                signalled = now;
                return true;
            };
        }
        ProgramResult r = run_program(run);
        const double ended = now_seconds();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.while_opening)
            expect_given_up(r.err, "vcard:SLOWOPEN=8000", 1.0);
        else
            EXPECT_EQ(r.err, ""); // the stop came before the music was started
        const std::string head = banner(640, 480, "silent");
        ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
        EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
        Report rep = report_of(r.out);
        ASSERT_TRUE(rep.ok) << r.out;
        EXPECT_EQ(rep.frames, 0u);
        if (c.while_opening) {
            ASSERT_GE(signalled, 0.0) << "no signal sent";
            EXPECT_LT(ended - signalled, 0.3 + slack_s);
        } else {
            EXPECT_LT(ended - started, 0.3 + slack_s);
        }
        EXPECT_LT(ended - started, open_seconds) << "the run waited for the card";
        expect_console_back(d, c.what);
        EXPECT_EQ(d.state()["ours_shown"], "1");
    }
}

TEST_F(WithMusic, ATimeLimitAlsoBoundsTheWaitForTheCard) {
    // --seconds 2 with a card that takes 6 s to open, with one that fails
    // after 3 s, and with an ALSA configuration that is a FIFO nobody writes
    // to (its open never returns) or that answers, broken, once the run is
    // silent: the wait for the card ends 2 s after our frame went on screen,
    // the run goes on silent for its 2 s, the only line of the music's is
    // the reason, the thread says nothing more (alsa-lib's complaints about
    // the configuration included), and the program ends without waiting for
    // it. A guard kills a run that is still there after 20 s.
    constexpr unsigned limit = 2;
    // Slack for a loaded machine and for emulation on top of the 2 x 2 s.
    constexpr double slack_s = 3.0;
    struct Case {
        const char* what;
        const char* device;
        bool fifo_configuration;
        const char* late_answer; // written into the FIFO after the banner
    };
    const Case cases[] = {
        {"a card that takes 6 s to open", "vcard:SLOWOPEN=6000", false, nullptr},
        {"a card that fails to open after 3 s", "vcard:SLOWOPEN=3000,FAIL=1", false, nullptr},
        {"a configuration whose open never returns", "vcard", true, nullptr},
        {"a configuration that answers broken after the give-up", "vcard", true, "}}}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDisplay d;
        ProgramRun run = with_card(d, {"--seconds", std::to_string(limit)}, c.device);
        const std::string fifo = d.dir() + "/asound.fifo";
        if (c.fifo_configuration) {
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
            run.env["ALSA_CONFIG_PATH"] = std::string(SYSTEM_ALSA_CONF) + ":" + fifo;
        }
        run.signal_after_ms = 20000;
        run.signal_number = SIGKILL;
        const double started = now_seconds();
        ProgramResult r;
        if (c.late_answer) {
            // Once the banner is out, the configuration answers: the thread's
            // open (held in the FIFO's) goes on, and alsa-lib complains.
            Child child(run);
            ASSERT_TRUE(child.started());
            EXPECT_TRUE(child.wait_for_output("\n", 20)) << "no banner";
            const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(w, 0) << "nobody reads the configuration: " << std::strerror(errno);
            if (w >= 0) {
                EXPECT_EQ(write(w, c.late_answer, std::strlen(c.late_answer)),
                          static_cast<ssize_t>(std::strlen(c.late_answer)));
                close(w);
            }
            EXPECT_TRUE(child.wait(20)) << "still running after 20 s, killed";
            r.out = child.out;
            r.err = child.err;
            r.status = child.status;
            r.signal = child.signal;
        } else {
            r = run_program(run);
        }
        const double wall = now_seconds() - started;
        EXPECT_EQ(r.signal, 0) << "still running after 20 s";
        EXPECT_EQ(r.status, 0) << r.err;
        expect_given_up(r.err, c.device, limit);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), banner(640, 480, "silent")) << r.out;
        Report rep = report_of(r.out);
        expect_consistent(rep, r.out);
        EXPECT_GE(rep.seconds, limit) << "the silent run was cut short";
        EXPECT_LT(wall, 2 * limit + slack_s) << "the run waited for the card";
        expect_console_back(d, c.what);
    }
}

TEST_F(WithMusic, AStopEndsTheProcessWhileTheThreadIsInAPluginLoad) {
    // The device's plugin takes 20 s to load, or never finishes, and holds the
    // dynamic loader's lock all the while. A stop signal during the load must
    // end the process within 0.3 s, not when the load is done: nothing at exit
    // may wait for the music thread that was let go, and the one line of the
    // music's is the reason of the silence.
    constexpr double slack_s = 3.0;
    struct Case {
        double signal_after_s; // after our frame went on screen
        const char* load_seconds;
    };
    const Case cases[] = {{0.5, "20"}, {1.0, "20"}, {2.0, "20"}, {1.0, nullptr}};
    for (const Case& c : cases) {
        const std::string what = "SIGTERM " + std::to_string(c.signal_after_s) + " s into a " +
                                 (c.load_seconds ? std::string(c.load_seconds) + " s" : "endless") +
                                 " load";
        SCOPED_TRACE(what);
        FakeDisplay d;
        ProgramRun run = with_card(d, {}, "slowload");
        if (c.load_seconds)
            run.env["CORVALITH_SLOW_PLUGIN_SECONDS"] = c.load_seconds;
        else
            run.env["CORVALITH_SLOW_PLUGIN_SECONDS"] = std::nullopt;
        double shown = -1;
        double signalled = -1;
        run.signal_number = SIGTERM;
        run.signal_when = [&] {
            const double now = now_seconds();
            if (shown < 0 && d.names().find("SETCRTC") != std::string::npos)
                shown = now;
            if (shown < 0 || now < shown + c.signal_after_s)
                return false;
            signalled = now;
            return true;
        };
        ProgramResult r = run_program(run);
        const double ended = now_seconds();
        ASSERT_GE(signalled, 0.0) << "no signal sent";
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        expect_given_up(r.err, "slowload", c.signal_after_s);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), banner(640, 480, "silent")) << r.out;
        EXPECT_TRUE(report_of(r.out).ok) << r.out;
        EXPECT_LT(ended - signalled, 0.3 + slack_s) << "the exit waited for the plugin load";
        expect_console_back(d, what);
    }
}

TEST_F(WithMusic, AStandardErrorThatTakesNoMoreHoldsUpNothing) {
    // Standard error is a full pipe that nobody reads: the music thread's
    // lines cannot go, and neither the start of the music, nor its stop, nor
    // the end of the run may wait for them. A stop signal ends the run within
    // 0.3 s of the signal and a time limit at its time, with the console
    // given back, the report on standard output, status 0. The same when a
    // write of the thread's does go ahead and never returns (another writer
    // took the room): the thread is let go within 0.1 s of the write, at any
    // stage; one stuck before the music plays leaves the run silent, its
    // banner out at once. A guard kills a run still there after 20 s.
    constexpr double stop_s = 0.3;
    // Slack for a loaded machine and for emulation.
    constexpr double slack_s = 3.0;
    // The card underruns after a second of play and cannot be prepared
    // again: the thread has its underrun and playback lines to write, and
    // ends.
    const std::string failing = "vcard:XRUN=48000,BADPREP=1";
    struct Case {
        const char* what;
        std::string device;
        size_t room;           // bytes the unread pipe takes before it is full
        const char* stuck;     // else: standard error is read, and a write of
                               // a line with this text never returns
        unsigned seconds;      // --seconds; 0: a SIGTERM ends the run
        double signal_after_s; // after our frame went on screen
        bool silent;           // the banner's word
    };
    const Case cases[] = {
        {"pipe full from the start, SIGTERM", "vcard", 0, nullptr, 0, 1.0, false},
        {"pipe full from the start, --seconds 2", "vcard", 0, nullptr, 2, 0, false},
        {"room for the start line only, a card that fails at 1 s, SIGTERM", failing,
         start_line(failing).size(), nullptr, 0, 2.0, false},
        {"a start line that never returns, SIGTERM", "vcard", 0, "48000 Hz stereo", 0, 1.0, true},
        {"a playback line that never returns, a card that fails at 1 s, SIGTERM", failing, 0,
         "cube music: playback: ", 0, 2.0, false},
        // The signal comes long after the banner must have come.
        {"an alsa-lib line of the set-up that never returns, SIGTERM", "nonexistent", 0,
         "ALSA lib ", 0, stop_s + slack_s + 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDisplay d;
        std::vector<std::string> args;
        if (c.seconds != 0)
            args = {"--seconds", std::to_string(c.seconds)};
        ProgramRun run = with_card(d, args, c.device);
        int err[2] = {-1, -1};
        size_t filled = 0;
        if (c.stuck) {
            run.env["LD_PRELOAD"] = std::string(CORVALITH_STUCK_STDERR) + ":" + CORVALITH_FAKE_DRM;
            run.env["CORVALITH_STUCK_STDERR_TEXT"] = c.stuck;
        } else {
            filled = unread_pipe(c.room, err);
            ASSERT_GT(filled, 0u) << std::strerror(errno);
            run.pass_fd = err[1];
            run.pass_as = 2;
        }
        Child child(run);
        if (err[1] >= 0)
            close(err[1]);
        ASSERT_TRUE(child.started());
        // Standard output (and a read standard error), until the run ends or
        // the guard's time.
        double shown = -1;
        double signalled = -1;
        double bannered = -1;
        const double guard = now_seconds() + 20;
        while (child.output_open() && now_seconds() < guard) {
            const double now = now_seconds();
            if (shown < 0 && d.names().find("SETCRTC") != std::string::npos)
                shown = now;
            if (bannered < 0 && child.out.find('\n') != std::string::npos)
                bannered = now;
            if (c.seconds == 0 && signalled < 0 && shown >= 0 && now >= shown + c.signal_after_s) {
                child.send(SIGTERM);
                signalled = now_seconds();
            }
            child.read_for(0.005);
        }
        const bool ended = child.wait(std::max(0.0, guard - now_seconds()));
        const double exited = now_seconds();
        // Now, and only now, an unread standard error is read.
        std::string written = child.err;
        if (err[0] >= 0) {
            const std::string err_text = read_rest(err[0]);
            close(err[0]);
            ASSERT_GE(err_text.size(), filled);
            written = err_text.substr(filled);
        }
        EXPECT_TRUE(ended) << "still running after 20 s, killed";
        ASSERT_GE(shown, 0.0) << "our frame never went on screen";
        EXPECT_EQ(child.signal, 0);
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.out.substr(0, child.out.find('\n') + 1),
                  banner(640, 480, c.silent ? "silent" : "tracker audio"))
            << child.out;
        // Whatever the thread's writes do, the start waits 0.1 s for them at
        // most: the banner comes before any signal (a card set up at once).
        ASSERT_GE(bannered, 0.0) << "no banner";
        EXPECT_LT(bannered - shown, 0.1 + slack_s) << "the start waited for a stuck write";
        EXPECT_TRUE(signalled < 0 || bannered < signalled) << "the banner came after the signal";
        const Report rep = report_of(child.out);
        expect_consistent(rep, child.out);
        if (c.seconds != 0) {
            std::printf("[ figures  ] %s: ran %.3f s from our frame on screen to the exit\n",
                        c.what, exited - shown);
            EXPECT_GE(rep.seconds, c.seconds);
            EXPECT_LT(exited - shown, c.seconds + slack_s) << "the end waited";
        } else {
            ASSERT_GE(signalled, 0.0) << "no signal sent";
            std::printf("[ figures  ] %s: %.3f s from the signal to the exit\n", c.what,
                        exited - signalled);
            EXPECT_LT(exited - signalled, stop_s + slack_s) << "the stop waited";
        }
        expect_console_back(d, c.what);
        // What reached standard error (after the filling): nothing, or whole
        // lines, the music's and alsa-lib's (the ones that found room).
        EXPECT_TRUE(written.empty() || written.back() == '\n') << written;
        for (const std::string& line : lines_of(written))
            EXPECT_TRUE(line.rfind("cube music: ", 0) == 0 || line.rfind("ALSA lib ", 0) == 0)
                << written;
        if (c.room == 0 && !c.stuck) {
            EXPECT_EQ(written, "");
        }
        if (c.stuck) {
            EXPECT_EQ(written.find(c.stuck), std::string::npos) << written;
        }
    }
}

TEST_F(WithMusic, NoStartLineOnceMusicStartHasGivenUp) {
    // The thread's start line cannot go: standard error is a full pipe that
    // the test empties only later, while the run goes on. Either music_start
    // returned 0 (the banner says "tracker audio"), and then the line is lost
    // or comes first once there is room (the music's other lines, an underrun
    // on a loaded machine, may follow), or it gave up, and then no start line
    // may follow, also not once the pipe is emptied during the silent run: at
    // most the reason of the silence.
    constexpr double limit_s = 2.0;
    FakeDisplay d;
    ProgramRun run = with_card(d, {"--seconds", "2"}, "vcard");
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(err[1], F_SETPIPE_SZ, 4096), 0) << std::strerror(errno);
    const int flags = fcntl(err[1], F_GETFL);
    fcntl(err[1], F_SETFL, flags | O_NONBLOCK);
    const std::string fill(4096, '#');
    size_t filled = 0;
    for (ssize_t w; (w = write(err[1], fill.data(), fill.size())) > 0;)
        filled += static_cast<size_t>(w);
    fcntl(err[1], F_SETFL, flags);
    ASSERT_GT(filled, 0u);
    // The full pipe is the program's standard error.
    run.pass_fd = err[1];
    run.pass_as = 2;
    Child child(run);
    close(err[1]);
    ASSERT_TRUE(child.started());
    // Standard output only, until the banner or until the limit and more
    // have passed since our frame went on screen.
    double shown = -1;
    for (;;) {
        const double now = now_seconds();
        if (shown < 0 && d.names().find("SETCRTC") != std::string::npos)
            shown = now;
        if (child.out.find('\n') != std::string::npos || !child.output_open() ||
            (shown >= 0 && now > shown + limit_s + 1.5))
            break;
        child.read_for(0.01);
    }
    // Now the line may go through: standard error is emptied while the run
    // goes on, and read to its end once the program has gone.
    ProgramResult r;
    fcntl(err[0], F_SETFL, fcntl(err[0], F_GETFL) | O_NONBLOCK);
    auto drain = [&] {
        char buf[4096];
        ssize_t got;
        while ((got = read(err[0], buf, sizeof buf)) > 0)
            r.err.append(buf, static_cast<size_t>(got));
        return got == 0; // every writer has gone
    };
    while (child.output_open()) {
        drain();
        child.read_for(0.02);
    }
    ASSERT_TRUE(child.wait());
    while (!drain())
        usleep(1000);
    close(err[0]);
    r.out = child.out;
    r.status = child.status;
    ASSERT_GE(r.err.size(), filled);
    const std::string err_text = r.err.substr(filled);
    EXPECT_EQ(r.status, 0) << err_text;
    const std::string first = r.out.substr(0, r.out.find('\n') + 1);
    if (first == banner(640, 480, "tracker audio")) {
        const size_t start = err_text.find(start_line("vcard"));
        EXPECT_TRUE(start == std::string::npos || start == 0) << err_text;
        for (const std::string& line : lines_of(err_text))
            EXPECT_EQ(line.rfind("cube music: ", 0), 0u) << err_text;
    } else if (!err_text.empty()) {
        // Only the reason of the silence, if it found room.
        expect_given_up(err_text, "vcard", 0.0);
    }
    expect_consistent(report_of(r.out), r.out);
    expect_console_back(d);
}

// Snapshots b and c are taken 1.9 s of wall clock apart (2.4 s and 4.3 s).
struct ThreeShots {
    ProgramResult result;
    std::string a, b, c, last_shown;
};

ThreeShots run_for_snapshots(ProgramRun run, const FakeDisplay& d, const TempDir& shots) {
    ThreeShots s;
    run.argv.insert(run.argv.end(), {"--seconds", "5", "--snapshots", shots.path()});
    s.result = run_program(run);
    s.a = read_file(shots.path() + "/cube-a.ppm").value_or("");
    s.b = read_file(shots.path() + "/cube-b.ppm").value_or("");
    s.c = read_file(shots.path() + "/cube-c.ppm").value_or("");
    s.last_shown = read_file(d.scanout_path()).value_or("");
    return s;
}

TEST_F(WithMusic, TheCubeHoldsStillWhileTheCardIsFrozen) {
    // The card plays a quarter of a second, then its position stops with a
    // full buffer: the music clock stops at what was written, and the cube
    // with it, while the wall clock runs on.
    FakeDisplay d;
    TempDir shots;
    const std::string device = "vcard:STALL=12000";
    ThreeShots s = run_for_snapshots(with_card(d, {}, device), d, shots);
    EXPECT_EQ(s.result.status, 0) << s.result.err;
    EXPECT_EQ(s.result.err, start_line(device));
    EXPECT_EQ(s.result.out.substr(0, s.result.out.find('\n') + 1),
              banner(640, 480, "tracker audio"));
    expect_consistent(report_of(s.result.out), s.result.out);
    ASSERT_EQ(s.b.size(), 15u + 640 * 480 * 3);
    EXPECT_TRUE(s.b == s.c) << "the cube moved between 2.4 s and 4.3 s";
    EXPECT_TRUE(s.c == s.last_shown) << "the cube moved after 4.3 s";
    expect_background_outside_the_cube(s.c, 640, 480, "snapshot c");
    expect_console_back(d);
}

TEST_F(WithMusic, TheCubeMovesWithPlayingMusicAndWhenMuted) {
    // The counterpart of the frozen card: the same snapshots differ when the
    // card plays, and when the wall clock drives the cube.
    {
        FakeDisplay d;
        TempDir shots;
        ThreeShots s = run_for_snapshots(with_card(d, {}, "vcard"), d, shots);
        EXPECT_EQ(s.result.status, 0) << s.result.err;
        EXPECT_EQ(s.result.out.substr(0, s.result.out.find('\n') + 1),
                  banner(640, 480, "tracker audio"));
        ASSERT_EQ(s.b.size(), 15u + 640 * 480 * 3);
        EXPECT_FALSE(s.b == s.c) << "music playing";
        expect_console_back(d);
    }
    {
        FakeDisplay d;
        TempDir shots;
        ThreeShots s = run_for_snapshots(with_card(d, {"--mute"}, "vcard"), d, shots);
        EXPECT_EQ(s.result.status, 0) << s.result.err;
        EXPECT_EQ(s.result.err, "");
        ASSERT_EQ(s.b.size(), 15u + 640 * 480 * 3);
        EXPECT_FALSE(s.b == s.c) << "muted";
        expect_console_back(d);
    }
}

} // namespace
