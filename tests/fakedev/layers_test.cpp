// The test layers refuse what they do not understand: a setting no layer
// reads (misspelt, or retired), a value a setting cannot take, and a fault
// rule that asks a layer for what it does not do for that call each end the
// program before it starts, with one line on standard error that names it.
// Each layer is loaded into corvalith-io --version, which touches no device:
// whatever the layer does, it does when it is loaded.
#include "run_program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string program = CORVALITH_IO_PROGRAM;
const std::string version_line = "corvalith-io " CORVALITH_EXPECTED_VERSION "\n";

struct Layer {
    const char* name;
    const char* library;
};

const Layer drm{"display", CORVALITH_FAKE_DRM};
const Layer io{"framebuffer and input", CORVALITH_FAKEDEV_IO};
const Layer nodes{"device directories", CORVALITH_FAKEDEV_NODES};
const Layer clock_recorder{"clock recorder", CORVALITH_CLOCK_RECORDER};
const Layer emmc{"eMMC faults", CORVALITH_EMMC_FAULT_LAYER};

ProgramResult run_under(const Layer& layer, const std::map<std::string, std::string>& env) {
    ProgramRun r;
    r.argv = {program, "--version"};
    r.env["LD_PRELOAD"] = layer.library;
    r.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    for (const auto& [name, value] : env)
        r.env[name] = value;
    return run_program(r);
}

// Every layer, with settings and rules it reads, lets the program run.
TEST(FakeLayers, SettingsAndRulesTheyReadLetTheProgramRun) {
    struct Case {
        const Layer& layer;
        std::map<std::string, std::string> env;
    };
    const std::vector<Case> cases = {
        {drm,
         {{"CORVALITH_FAKE_DRM_CRTCS", "40"},
          {"CORVALITH_FAKE_DRM_DIRTYFB", "request"},
          {"CORVALITH_FAKE_DRM_MODE", "800x600"},
          {"CORVALITH_FAULTS", "drm.SETCRTC@console:EIO,drm.ioctl:EINTR*3,fb.open:EIO"}}},
        {io,
         {{"CORVALITH_FAKE_FB_DEVICE", "/dev/fb7"},
          {"CORVALITH_FAKE_CLOCK_START_NS", "999999999"},
          {"CORVALITH_FAKE_DRM_LOG", "/dev/null"}, // another layer's
          {"CORVALITH_FAULTS", "fb.store@4096:SIGINT,input.record#2:SIGTERM"}}},
        {nodes,
         {{"CORVALITH_FAKE_ROOT", "/nonexistent"}, {"CORVALITH_FAULTS", "nodes.open@/x:EIO"}}},
        {clock_recorder, {{"CORVALITH_FAULTS", "clock.monotonic%5:30ms"}}},
        {emmc,
         {{"CORVALITH_FAKE_EMMC_INSTANT", "1"},
          {"CORVALITH_FAULTS", "emmc.write#3:short,emmc.unlink:keep,emmc.fdatasync:2ms"}}},
    };
    for (const Case& c : cases) {
        const ProgramResult r = run_under(c.layer, c.env);
        EXPECT_EQ(r.status, 0) << c.layer.name << ": " << r.err;
        EXPECT_EQ(r.out, version_line) << c.layer.name;
        EXPECT_EQ(r.err, "") << c.layer.name;
    }
}

// What a layer does not understand ends the program at once, naming it.
TEST(FakeLayers, WhatALayerDoesNotUnderstandEndsTheProgramNamingIt) {
    struct Case {
        const Layer& layer;
        std::string variable, value;
        std::string message; // the first line on standard error
    };
    const std::string drm_reads = "the fake display (tests/fakedev/drm) reads no such setting";
    const std::vector<Case> cases = {
        // A retired setting, and a misspelt one.
        {drm, "CORVALITH_FAKE_DRM_EINTR", "all:2",
         "test layer setting CORVALITH_FAKE_DRM_EINTR: " + drm_reads},
        {drm, "CORVALITH_FAKE_DRM_CRTS", "2",
         "test layer setting CORVALITH_FAKE_DRM_CRTS: " + drm_reads},
        {io, "CORVALITH_FAKE_FB_DEVISE", "/dev/fb0",
         "test layer setting CORVALITH_FAKE_FB_DEVISE: the fake framebuffer and input device "
         "(fake_io.c) reads no such setting"},
        {clock_recorder, "CORVALITH_CLOCK_LGO", "/tmp/x",
         "test layer setting CORVALITH_CLOCK_LGO: the clock recorder (tests/fakedev/clock) reads "
         "no such setting"},
        {emmc, "CORVALITH_FAKE_EMMC_INSTNAT", "1",
         "test layer setting CORVALITH_FAKE_EMMC_INSTNAT: the eMMC fault layer "
         "(tests/emmc/fault_inject.c) reads no such setting"},
        // A setting of no layer's family, whichever layer is loaded.
        {nodes, "CORVALITH_FAKE_DMR_LOG", "/tmp/x",
         "test layer setting CORVALITH_FAKE_DMR_LOG: no test layer reads such a setting"},
        // Values a setting cannot take.
        {drm, "CORVALITH_FAKE_DRM_CRTCS", "two",
         "test layer setting CORVALITH_FAKE_DRM_CRTCS=two: not a whole number in the setting's "
         "range"},
        {drm, "CORVALITH_FAKE_DRM_DIRTYFB", "acept",
         "test layer setting CORVALITH_FAKE_DRM_DIRTYFB=acept: not a value the setting knows"},
        {drm, "CORVALITH_FAKE_DRM_MODE", "640x480x2",
         "test layer setting CORVALITH_FAKE_DRM_MODE=640x480x2: not WIDTHxHEIGHT, each "
         "1..16384"},
        {io, "CORVALITH_FAKE_CLOCK_START_NS", "1000000000",
         "test layer setting CORVALITH_FAKE_CLOCK_START_NS=1000000000: not a whole number in "
         "the setting's range"},
        {emmc, "CORVALITH_FAKE_EMMC_INSTANT", "yes",
         "test layer setting CORVALITH_FAKE_EMMC_INSTANT=yes: not a value the setting knows"},
        // Rules asking for what the layer does not do for that call.
        {drm, "CORVALITH_FAULTS", "drm.SETCRTC@console:EINTR*3",
         "CORVALITH_FAULTS: drm.SETCRTC@console:EINTR*3: the layer does not repeat this call "
         "(*N)"},
        {drm, "CORVALITH_FAULTS", "drm.SETCRTC@console:SIGTERM",
         "CORVALITH_FAULTS: drm.SETCRTC@console:SIGTERM: the layer does not do this action for "
         "this call"},
        {drm, "CORVALITH_FAULTS", "drm.GETCRTC@console:EIO",
         "CORVALITH_FAULTS: drm.GETCRTC@console:EIO: the call takes no such @ARG"},
        {io, "CORVALITH_FAULTS", "fb.open:EIO*2",
         "CORVALITH_FAULTS: fb.open:EIO*2: the layer does not repeat this call (*N)"},
        {io, "CORVALITH_FAULTS", "fb.store@0:EIO",
         "CORVALITH_FAULTS: fb.store@0:EIO: the layer does not do this action for this call"},
        {nodes, "CORVALITH_FAULTS", "nodes.open:EACCES",
         "CORVALITH_FAULTS: nodes.open:EACCES: the call needs an @ARG"},
        {emmc, "CORVALITH_FAULTS", "emmc.read:5ms",
         "CORVALITH_FAULTS: emmc.read:5ms: the layer does not do this action for this call"},
        {emmc, "CORVALITH_FAULTS", "emmc.write:keep",
         "CORVALITH_FAULTS: emmc.write:keep: the layer does not do this action for this call"},
        {clock_recorder, "CORVALITH_FAULTS", "clock.monotonic:EIO",
         "CORVALITH_FAULTS: clock.monotonic:EIO: the layer does not do this action for this "
         "call"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.layer.name) + ": " + c.variable + "=" + c.value;
        const ProgramResult r = run_under(c.layer, {{c.variable, c.value}});
        EXPECT_EQ(r.signal, SIGABRT) << what << "\n" << r.err;
        EXPECT_EQ(r.out, "") << what;
        // An emulator may add its own line about the signal after it.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.message + "\n") << what;
    }
}

} // namespace
