// corvalith-io devices, run as a program against a fake board: the device
// directories under a test directory (tests/fakedev/io/fake_nodes.c, which
// also serves input devices and sound cards described in text), the fake
// display at /dev/dri/card0 (tests/fakedev/drm) and the fake framebuffer at
// /dev/fb0 (tests/fakedev/io/fake_io.c).

#include "run_program.h"
#include "usage_texts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string program = CORVALITH_IO_PROGRAM;
const std::string usage = CORVALITH_IO_USAGE;
// The flags of every open: read-only, non-blocking, close-on-exec.
const std::string read_only_flags = [] {
    char text[32];
    std::snprintf(text, sizeof text, "%#x", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return std::string(text);
}();

std::string hex(unsigned long v) {
    char text[32];
    std::snprintf(text, sizeof text, "%#lx", v);
    return text;
}

void write_file(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// The "bits=" line of an input device description: type and codes.
std::string bits(int type, const std::vector<int>& codes) {
    std::string line = "bits=" + std::to_string(type);
    for (int c : codes) {
        line += ' ';
        line += std::to_string(c);
    }
    line += '\n';
    return line;
}

// A packed true-colour XRGB8888 mode on a double-height virtual screen.
struct FramebufferInfo {
    fb_fix_screeninfo fix;
    fb_var_screeninfo var;
};

FramebufferInfo xrgb8888(uint32_t w, uint32_t h) {
    FramebufferInfo m;
    std::memset(&m, 0, sizeof m);
    std::snprintf(m.fix.id, sizeof m.fix.id, "fakedrmfb");
    m.fix.type = FB_TYPE_PACKED_PIXELS;
    m.fix.visual = FB_VISUAL_TRUECOLOR;
    m.fix.line_length = w * 4;
    m.fix.smem_len = w * 4 * h * 2;
    m.var.xres = m.var.xres_virtual = w;
    m.var.yres = h;
    m.var.yres_virtual = h * 2;
    m.var.bits_per_pixel = 32;
    m.var.red = {16, 8, 0};
    m.var.green = {8, 8, 0};
    m.var.blue = {0, 8, 0};
    return m;
}

// A fake board: its /dev under a temporary directory, the fake display and
// framebuffer, and the logs of all three layers.
class FakeBoard {
  public:
    FakeBoard() : root_(dir_.path() + "/root") {
        mkdir(root_.c_str(), 0755);
        mkdir((root_ + "/dev").c_str(), 0755);
        log_ = dir_.path() + "/log";
        drm_log_ = dir_.path() + "/drm.log";
        drm_state_ = dir_.path() + "/drm.state";
        env_ = {{"CORVALITH_FAKE_ROOT", root_},
                {"CORVALITH_FAKE_LOG", log_},
                {"CORVALITH_FAKE_DRM_LOG", drm_log_},
                {"CORVALITH_FAKE_DRM_STATE", drm_state_},
                {"CORVALITH_FAKE_DRM_OPEN_MASTER", "1"},
                {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                {"LD_PRELOAD", std::string(CORVALITH_FAKE_DRM) + ":" + CORVALITH_FAKEDEV_IO + ":" +
                                   CORVALITH_FAKEDEV_NODES}};
    }

    // A file at PATH under the fake root (directories made as needed).
    void node(const std::string& path, const std::string& description = "") {
        std::string dir = root_;
        for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at) {
            dir = root_ + path.substr(0, at);
            mkdir(dir.c_str(), 0755);
        }
        write_file(root_ + path, description);
    }

    // The display at /dev/dri/card0, with settings of the fake display; a
    // setting named "drm.CALL" is a fault rule (CORVALITH_FAULTS) with its
    // value as the action.
    void display(const std::map<std::string, std::string>& settings) {
        node("/dev/dri/card0");
        for (const auto& [k, v] : settings) {
            if (k.rfind("drm.", 0) == 0)
                fault(k + ":" + v);
            else
                env_["CORVALITH_FAKE_DRM_" + k] = v;
        }
    }

    // A fault rule (CORVALITH_FAULTS), after those given before:
    // "nodes.open@PATH:ERRNO" refuses the opens of a node under the fake root.
    void fault(const std::string& rule) {
        std::string& rules = env_["CORVALITH_FAULTS"];
        rules += (rules.empty() ? "" : ",") + rule;
    }

    // The framebuffer at /dev/fb0 in the given mode.
    void framebuffer(const FramebufferInfo& m) {
        node("/dev/fb0");
        const std::string info = dir_.path() + "/fb.info", memory = dir_.path() + "/fb.memory";
        write_file(info, std::string(reinterpret_cast<const char*>(&m.fix), sizeof m.fix) +
                             std::string(reinterpret_cast<const char*>(&m.var), sizeof m.var));
        write_file(memory, std::string(m.fix.smem_len, '\0'));
        env_["CORVALITH_FAKE_FB_DEVICE"] = "/dev/fb0";
        env_["CORVALITH_FAKE_FB_INFO"] = info;
        env_["CORVALITH_FAKE_FB_MEMORY"] = memory;
    }

    void set(const std::string& variable, const std::string& value) { env_[variable] = value; }

    ProgramResult run(std::vector<std::string> args = {"devices"},
                      const std::string& stdout_path = "") {
        ProgramRun r;
        r.argv = {program};
        r.argv.insert(r.argv.end(), args.begin(), args.end());
        for (const auto& [k, v] : env_)
            r.env[k] = v;
        r.stdout_path = stdout_path;
        return run_program(r);
    }

    std::string log() const { return read_file(log_).value_or(""); }
    std::string drm_log() const { return read_file(drm_log_).value_or(""); }
    std::string drm_state() const { return read_file(drm_state_).value_or(""); }

  private:
    TempDir dir_;
    std::string root_, log_, drm_log_, drm_state_;
    std::map<std::string, std::string> env_;
};

// The lines of text that contain word.
std::vector<std::string> lines_with(const std::string& text, const std::string& word) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(word) != std::string::npos)
            found.push_back(line);
        start = end + 1;
    }
    return found;
}

// A board like a small one with a touch panel: one display (two CRTCs, one of
// them off) and a second DRM node of no display driver, a framebuffer, a
// keyboard, a touchscreen, buttons with a lid switch, a device the user may
// not open, and two sound cards; nodes that are not listed (render node,
// PCM and timer nodes) beside them. Every line, in order, byte for byte.
TEST(Devices, ListsEveryClassInOrderOneLinePerNode) {
    FakeBoard b;
    b.display({{"DRIVER", "vkms"}, {"CRTCS", "2"}, {"MODE", "1024x768"}});
    b.node("/dev/dri/card1"); // a node that answers no DRM request
    b.node("/dev/dri/renderD128");
    b.framebuffer(xrgb8888(1024, 768));
    b.node("/dev/input/event0",
           "name=QEMU Virtio Keyboard\nid=0x06 0x0627 0x0001 1\n" + bits(EV_SYN, {}) +
               bits(EV_KEY, {KEY_ESC, KEY_1, KEY_Q, KEY_A, KEY_Z, KEY_ENTER, KEY_SPACE}) +
               bits(EV_LED, {LED_CAPSL}));
    b.node("/dev/input/event1",
           "name=Goodix \"GT911\" touch \xc3\xa9\nid=0x18 0x0416 0x038f 0x100\n" +
               bits(EV_KEY, {BTN_TOUCH}) +
               bits(EV_ABS, {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y}) +
               "prop=" + std::to_string(INPUT_PROP_DIRECT) + "\n");
    b.node("/dev/input/event2", "name=not opened\n");
    b.fault("nodes.open@/dev/input/event2:EACCES");
    b.node("/dev/input/event10", "name=gpio-keys\nid=0x19 0x0001 0x0001 0x0100\n" +
                                     bits(EV_KEY, {KEY_POWER, KEY_VOLUMEUP}) +
                                     bits(EV_SW, {SW_LID}));
    b.node("/dev/input/mice");
    b.node("/dev/snd/controlC0", "card=0\nid=Loopback\nname=Loopback\npcm=0 playback,capture\n"
                                 "pcm=1 playback,capture\n");
    b.node("/dev/snd/controlC1", "card=1\nid=Device\nname=USB Audio Device\npcm=0 playback\n");
    b.node("/dev/snd/pcmC0D0p");
    b.node("/dev/snd/timer");

    const ProgramResult r = b.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "drm /dev/dri/card0 driver=\"vkms\" crtc41=1024x768@60,framebuffer crtc42=off\n"
              "drm /dev/dri/card1 error=\"driver version: Inappropriate ioctl for device\"\n"
              "fb /dev/fb0 id=\"fakedrmfb\" visible=1024x768 virtual=1024x1536 bpp=32 red=8@16 "
              "green=8@8 blue=8@0 transp=0@0 line_length=4096 memory=6291456 bars=yes\n"
              "input /dev/input/event0 name=\"QEMU Virtio Keyboard\" bus=virtual vendor=0x0627 "
              "product=0x0001 kind=keyboard\n"
              "input /dev/input/event1 name=\"Goodix \\\"GT911\\\" touch \\xc3\\xa9\" bus=i2c "
              "vendor=0x0416 product=0x038f kind=touchscreen,multi-touch\n"
              "input /dev/input/event2 error=\"Permission denied\"\n"
              "input /dev/input/event10 name=\"gpio-keys\" bus=host vendor=0x0001 product=0x0001 "
              "kind=keys,switch\n"
              "sound /dev/snd/controlC0 card=0 id=\"Loopback\" name=\"Loopback\" playback=hw:0,0 "
              "playback=hw:0,1 capture=hw:0,0 capture=hw:0,1\n"
              "sound /dev/snd/controlC1 card=1 id=\"Device\" name=\"USB Audio Device\" "
              "playback=hw:1,0\n");

    // Every node opened read-only, non-blocking and close-on-exec; no input
    // device grabbed.
    const std::string log = b.log();
    const std::vector<std::string> opens = lines_with(log, " open ");
    EXPECT_EQ(opens.size(), 8u) << log; // card1, fb0, four input nodes, two control nodes
    for (const std::string& line : lines_with(log, "open"))
        EXPECT_NE(line.find("flags=" + read_only_flags), std::string::npos) << line;
    EXPECT_EQ(log.find(hex(EVIOCGRAB)), std::string::npos) << log;
}

// The display is asked without taking the master role and without a change:
// the master role that the open gave is handed back first, only requests
// that read follow, and nothing is left behind.
TEST(Devices, DisplayGivesBackTheMasterRoleAndChangesNothing) {
    FakeBoard b;
    b.display({{"DRIVER", "brevantix"}, {"MODE", "800x480"}});
    const ProgramResult r = b.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "drm /dev/dri/card0 driver=\"brevantix\" crtc41=800x480@60,framebuffer\n"
                     "fb none\ninput none\nsound none\n");
    EXPECT_EQ(b.drm_log(),
              "open flags=" + read_only_flags +
                  " -> 0\n"
                  "DROP_MASTER arg=0 -> 0\n"
                  "VERSION name_len=31 name=set date_len=0 date=0 desc_len=0 desc=0 -> 0\n"
                  "GETRESOURCES fbs=0 crtcs=0 connectors=0 encoders=0 fb_ptr=0 "
                  "crtc_ptr=0 connector_ptr=0 encoder_ptr=0 -> 0\n"
                  "GETRESOURCES fbs=0 crtcs=1 connectors=0 encoders=0 fb_ptr=0 "
                  "crtc_ptr=set connector_ptr=0 encoder_ptr=0 -> 0\n"
                  "GETCRTC crtc=41 others=0 -> 0\n"
                  "close leaked_fbs=0 leaked_dumbs=0 -> 0\n");
    const std::string state = b.drm_state();
    EXPECT_NE(state.find("crtc_fb=71\n"), std::string::npos) << state;
    EXPECT_NE(state.find("crtc_mode_is_console=1\n"), std::string::npos) << state;
    EXPECT_NE(state.find("master=0\n"), std::string::npos) << state;
    EXPECT_NE(state.find("open_files=0\n"), std::string::npos) << state;
}

// The display's states and failures, each on the display's own line; the
// listing goes on after a node that failed, with status 0.
TEST(Devices, DisplayStatesAndFailures) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"CRTC on, no framebuffer",
         {{"CRTC_OFF", "nofb"}},
         "drm /dev/dri/card0 driver=\"brevantix\" crtc41=640x480@60,no-framebuffer\n"},
        {"CRTC without a mode",
         {{"CRTC_OFF", "nomode"}},
         "drm /dev/dri/card0 driver=\"brevantix\" crtc41=off\n"},
        {"another program holds the display: nothing to give back",
         {{"MASTER_BUSY", "1"}},
         "drm /dev/dri/card0 driver=\"brevantix\" crtc41=640x480@60,framebuffer\n"},
        {"user outside the video group",
         {{"drm.open", "EACCES"}},
         "drm /dev/dri/card0 error=\"Permission denied\"\n"},
        {"no connectors, three CRTCs",
         {{"CRTCS", "3"}, {"CONNECTORS", "0"}},
         "drm /dev/dri/card0 driver=\"brevantix\" crtc41=640x480@60,framebuffer crtc42=off "
         "crtc43=off\n"},
        {"no CRTC", {{"CRTCS", "0"}}, "drm /dev/dri/card0 driver=\"brevantix\" crtcs=none\n"},
        {"a driver without mode setting",
         {{"drm.GETRESOURCES", "EOPNOTSUPP"}},
         "drm /dev/dri/card0 driver=\"brevantix\" crtcs=none\n"},
        {"a driver without mode setting, as older kernels say it",
         {{"drm.GETRESOURCES", "EINVAL"}},
         "drm /dev/dri/card0 driver=\"brevantix\" crtcs=none\n"},
        {"a backslash in the driver's name",
         {{"DRIVER", "back\\slash"}},
         "drm /dev/dri/card0 driver=\"back\\\\slash\" crtc41=640x480@60,framebuffer\n"},
        {"a control byte in the driver's name",
         {{"DRIVER", "tab\there"}},
         "drm /dev/dri/card0 driver=\"tab\\x09here\" crtc41=640x480@60,framebuffer\n"},
        {"resources refused otherwise",
         {{"drm.GETRESOURCES#2", "EIO"}},
         "drm /dev/dri/card0 driver=\"brevantix\" error=\"mode resources: Input/output error\"\n"},
        {"CRTC refused",
         {{"drm.GETCRTC", "ENOENT"}},
         "drm /dev/dri/card0 driver=\"brevantix\" error=\"crtc 41: No such file or directory\"\n"},
        {"requests cut short by a signal are repeated",
         {{"drm.ioctl", "EINTR*2"}},
         "drm /dev/dri/card0 driver=\"brevantix\" crtc41=640x480@60,framebuffer\n"},
    };
    for (const Case& c : cases) {
        FakeBoard b;
        b.display(c.settings);
        b.node("/dev/input/event0", "name=after\nid=3 1 2 0\n" + bits(EV_KEY, {BTN_LEFT}) +
                                        bits(EV_REL, {REL_X, REL_Y}));
        const ProgramResult r = b.run();
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, c.line + "fb none\n"
                                  "input /dev/input/event0 name=\"after\" bus=usb vendor=0x0001 "
                                  "product=0x0002 kind=pointer\n"
                                  "sound none\n")
            << c.what;
        const std::string log = b.drm_log();
        EXPECT_EQ(log.find("SET_MASTER"), std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(log.find("SETCRTC"), std::string::npos) << c.what << "\n" << log;
        const std::string state = b.drm_state();
        EXPECT_NE(state.find("master=0\n"), std::string::npos) << c.what << "\n" << state;
    }
}

// The framebuffer line says whether corvalith-io framebuffer would draw into
// the mode, by the very test that command applies; a framebuffer that cannot
// be opened or asked says why.
TEST(Devices, FramebufferModesAndFailures) {
    FramebufferInfo rgb565 = xrgb8888(320, 240);
    rgb565.var.bits_per_pixel = 16;
    rgb565.var.red = {11, 5, 0};
    rgb565.var.green = {5, 6, 0};
    rgb565.var.blue = {0, 5, 0};
    rgb565.fix.line_length = 640;
    FramebufferInfo pseudo = xrgb8888(640, 480);
    pseudo.fix.visual = FB_VISUAL_PSEUDOCOLOR;
    pseudo.var.bits_per_pixel = 8;
    pseudo.var.red = pseudo.var.green = pseudo.var.blue = {0, 8, 0};
    FramebufferInfo reversed = xrgb8888(640, 480);
    reversed.var.blue.msb_right = 1;
    reversed.var.transp = {24, 8, 0};
    FramebufferInfo too_big = xrgb8888(3840, 2160);

    struct Case {
        const char* what;
        FramebufferInfo mode;
        std::map<std::string, std::string> settings;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"RGB565",
         rgb565,
         {},
         "fb /dev/fb0 id=\"fakedrmfb\" visible=320x240 virtual=320x480 bpp=16 red=5@11 green=6@5 "
         "blue=5@0 transp=0@0 line_length=640 memory=614400 bars=yes\n"},
        {"pseudo-colour",
         pseudo,
         {},
         "fb /dev/fb0 id=\"fakedrmfb\" visible=640x480 virtual=640x960 bpp=8 red=8@0 green=8@0 "
         "blue=8@0 transp=0@0 line_length=2560 memory=2457600 bars=no\n"},
        {"blue with its most significant bit on the right",
         reversed,
         {},
         "fb /dev/fb0 id=\"fakedrmfb\" visible=640x480 virtual=640x960 bpp=32 red=8@16 green=8@8 "
         "blue=8@0,msb-right transp=8@24 line_length=2560 memory=2457600 bars=no\n"},
        {"visible area over 16 MiB",
         too_big,
         {},
         "fb /dev/fb0 id=\"fakedrmfb\" visible=3840x2160 virtual=3840x4320 bpp=32 red=8@16 "
         "green=8@8 blue=8@0 transp=0@0 line_length=15360 memory=66355200 bars=no\n"},
        {"user outside the video group",
         rgb565,
         {{"CORVALITH_FAULTS", "fb.open:EACCES"}},
         "fb /dev/fb0 error=\"Permission denied\"\n"},
        {"screen information refused",
         rgb565,
         {{"CORVALITH_FAULTS", "fb.VSCREENINFO:EINVAL"}},
         "fb /dev/fb0 error=\"framebuffer info: Invalid argument\"\n"},
    };
    for (const Case& c : cases) {
        FakeBoard b;
        b.framebuffer(c.mode);
        for (const auto& [k, v] : c.settings)
            b.set(k, v);
        const ProgramResult r = b.run();
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, "drm none\n" + c.line + "input none\nsound none\n") << c.what;
        // Asked, never mapped.
        EXPECT_EQ(b.log().find("mmap"), std::string::npos) << c.what << "\n" << b.log();
    }
}

// What an input device is, in plain words, from its capabilities.
TEST(Devices, InputKinds) {
    struct Case {
        std::string description;
        std::string kind;
    };
    const std::string mt =
        bits(EV_ABS, {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y});
    const std::vector<Case> cases = {
        {bits(EV_KEY, {KEY_A, KEY_B, KEY_ENTER, KEY_LEFTSHIFT, BTN_LEFT}) +
             bits(EV_REL, {REL_X, REL_Y, REL_WHEEL}),
         "keys,pointer"},
        {bits(EV_KEY, {BTN_LEFT, BTN_RIGHT}) + bits(EV_REL, {REL_X, REL_Y}), "pointer"},
        {bits(EV_KEY, {BTN_LEFT, BTN_TOOL_FINGER, BTN_TOUCH}) + mt + "prop=0\n",
         "touchpad,multi-touch"},
        {bits(EV_KEY, {BTN_TOUCH}) + bits(EV_ABS, {ABS_X, ABS_Y}), "touchscreen"},
        {mt + "prop=1\n", "touchscreen,multi-touch"},
        // A finger tool on the screen itself is still a touchscreen.
        {bits(EV_KEY, {BTN_TOUCH, BTN_TOOL_FINGER}) + mt + "prop=1\n", "touchscreen,multi-touch"},
        {bits(EV_KEY, {BTN_TOOL_PEN, BTN_TOUCH, BTN_STYLUS}) + bits(EV_ABS, {ABS_X, ABS_Y}),
         "tablet"},
        {bits(EV_KEY, {BTN_SOUTH, BTN_EAST, BTN_START}) + bits(EV_ABS, {ABS_X, ABS_Y}), "joystick"},
        {bits(EV_ABS, {ABS_X, ABS_Y, ABS_Z}) + "prop=6\n", "accelerometer"},
        {bits(EV_SW, {SW_HEADPHONE_INSERT}), "switch"},
        {bits(EV_SND, {SND_BELL, SND_TONE}), "beeper"},
        {bits(EV_KEY, {KEY_OK, KEY_RED}), "keys"},
        {bits(EV_MSC, {MSC_SCAN}), "other"},
    };
    for (const Case& c : cases) {
        FakeBoard b;
        b.node("/dev/input/event3", "name=x\nid=0x1f 0 0 0\n" + c.description);
        const ProgramResult r = b.run();
        EXPECT_EQ(r.status, 0) << c.description;
        EXPECT_EQ(r.out, "drm none\nfb none\ninput /dev/input/event3 name=\"x\" bus=0x001f "
                         "vendor=0x0000 product=0x0000 kind=" +
                             c.kind + "\nsound none\n")
            << c.description;
    }
}

// Nodes that are not what their directory says, and nodes that fail.
TEST(Devices, InputAndSoundFailures) {
    FakeBoard b;
    b.node("/dev/input/event0");                                             // no evdev device
    b.node("/dev/input/event1", "id=3 1 1 1\n" + bits(EV_KEY, {KEY_POWER})); // no name
    b.node("/dev/snd/controlC0", "card=0\nid=Locked\nname=Locked\n");
    b.fault("nodes.open@/dev/snd/controlC0:EACCES");
    b.node("/dev/snd/controlC1"); // no control device
    b.node("/dev/snd/controlC2", "card=2\nid=Silent\nname=No PCM\n");
    const ProgramResult r = b.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "drm none\nfb none\n"
              "input /dev/input/event0 error=\"evdev id: Inappropriate ioctl for device\"\n"
              "input /dev/input/event1 name=\"\" bus=usb vendor=0x0001 product=0x0001 "
              "kind=keys\n"
              "sound /dev/snd/controlC0 error=\"Permission denied\"\n"
              "sound /dev/snd/controlC1 error=\"card info: Inappropriate ioctl for device\"\n"
              "sound /dev/snd/controlC2 card=2 id=\"Silent\" name=\"No PCM\"\n");
}

// A class whose directory exists but holds no node says so as well.
TEST(Devices, EmptyBoard) {
    FakeBoard b;
    b.node("/dev/dri/renderD128");
    b.node("/dev/input/mice");
    b.node("/dev/snd/seq");
    b.node("/dev/fbx");
    const ProgramResult r = b.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "drm none\nfb none\ninput none\nsound none\n");
}

// A class directory that is a file (ENOTDIR) is no class directory.
TEST(Devices, ClassDirectoryThatIsAFileHasNoNode) {
    FakeBoard b;
    b.node("/dev/snd");
    const ProgramResult r = b.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "drm none\nfb none\ninput none\nsound none\n");
}

// A device with more CRTCs than the listing has room for (32, as many as the
// kernel names today): the first 32 are listed, the rest counted; no id
// beyond the room is read, or sent to the device.
TEST(Devices, CrtcsBeyondTheRoomAreCountedNotRead) {
    FakeBoard b;
    b.display({{"CRTCS", "40"}});
    const ProgramResult r = b.run();
    std::string line = "drm /dev/dri/card0 driver=\"brevantix\" crtc41=640x480@60,framebuffer";
    for (int id = 42; id <= 72; ++id)
        line += " crtc" + std::to_string(id) + "=off";
    line += " crtcs-unlisted=8\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, line + "fb none\ninput none\nsound none\n");
    const std::string log = b.drm_log();
    EXPECT_EQ(lines_with(log, "GETRESOURCES fbs=0 crtcs=32 ").size(), 1u) << log;
    const std::vector<std::string> asked = lines_with(log, "GETCRTC ");
    ASSERT_EQ(asked.size(), 32u) << log;
    for (size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(asked[i], "GETCRTC crtc=" + std::to_string(41 + i) + " others=0 -> 0");
}

TEST(Devices, ExtraArgumentsAreAUsageError) {
    FakeBoard b;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"devices", "/dev/fb0"}, {"devices", "a", "b"}, {"devices", ""}}) {
        const ProgramResult r = b.run(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.err, usage) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
    }
}

TEST(Devices, FullStandardOutputIsStatus1) {
    FakeBoard b;
    b.display({});
    const ProgramResult r = b.run({"devices"}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "write standard output: No space left on device\n");
}

} // namespace
