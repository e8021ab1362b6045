// The command line of corvalith-io: anything but "framebuffer DEVICE",
// "events DEVICE [SECONDS]", "devices" or "--version" is a usage error.

#include "run_program.h"
#include "usage_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The program path is fixed at build time through the CORVALITH_IO_PROGRAM macro.
const std::string program = CORVALITH_IO_PROGRAM;
const std::string usage = CORVALITH_IO_USAGE;

// Each case must exit with status 2, print exactly the usage text on stderr and nothing on stdout.
// The cases cover missing operands, extra operands, wrong letter case, a trailing space,
// abbreviations and an empty command word.
TEST(Grammar, UsageTextAndStatus2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"framebuffer"},
        {"events"},
        {"/dev/fb0"},
        {"framebuffer", "/dev/fb0", "extra"},
        {"Framebuffer", "/dev/fb0"},
        {"FRAMEBUFFER", "/dev/fb0"},
        {"framebuffer ", "/dev/fb0"},
        {"fb", "/dev/fb0"},
        {"Events", "/dev/input/event0"},
        {"event", "/dev/input/event0"},
        {"events", "/dev/input/event0", "5", "extra"},
        {"framebuffer", "/dev/fb0", "a", "b"},
        {"", "/dev/fb0"},
    };
    for (const auto& args : cases) {
        std::string shown;
        // The quoted argument list is attached to every failure, so a failing case with empty or
        // space-padded words can still be told apart.
        for (const auto& a : args)
            shown += " '" + a + "'";
        ProgramResult r = run_program(program, args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.err, usage) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

} // namespace
