// Command-line parsing of corvalith-cube: which lines are accepted, and what
// they set.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace cube;

namespace {

struct Parsed {
    CommandLine kind;
    RunOptions options;
};

// Prepends the program name as argv[0], so each case lists only its arguments. p is
// value-initialized before the call, and its options are passed in to be filled.
Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "corvalith-cube");
    Parsed p{};
    p.kind = parse_command_line(static_cast<int>(args.size()), args.data(), p.options);
    return p;
}

// The options an accepted line must leave behind. A null snapshot_dir means the option must stay
// null, not merely empty.
struct AcceptedCase {
    std::vector<const char*> args;
    bool mute;
    uint64_t seconds;
    const char* snapshot_dir; // null: none
};

// Repeated options keep their last value. --seconds allows leading blanks, a plus sign and leading
// zeros, while the word after --snapshots is always the directory, even when it looks like an
// option.
TEST(CommandLine, AcceptedInteractiveLines) {
    const AcceptedCase cases[] = {
        {{}, false, 0, nullptr},
        {{"--mute"}, true, 0, nullptr},
        {{"--seconds", "86400"}, false, 86400, nullptr},
        {{"--seconds", "1"}, false, 1, nullptr},
        {{"--seconds", "  7"}, false, 7, nullptr},
        {{"--seconds", "+7"}, false, 7, nullptr},
        {{"--seconds", "\t+12"}, false, 12, nullptr},
        {{"--seconds", "007"}, false, 7, nullptr},
        {{"--snapshots", "/tmp/x"}, false, 0, "/tmp/x"},
        {{"--snapshots", ""}, false, 0, ""},
        {{"--snapshots", "--mute"}, false, 0, "--mute"},
        {{"--snapshots", "--headless"}, false, 0, "--headless"},
        {{"--mute", "--mute", "--seconds", "5", "--seconds", "9"}, true, 9, nullptr},
        {{"--snapshots", "a", "--snapshots", "b"}, false, 0, "b"},
        {{"--seconds", "3", "--snapshots", "d", "--mute"}, true, 3, "d"},
        // Four words starting with --headless are not the headless form.
        {{"--mute", "--snapshots", "x"}, true, 0, "x"},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.args);
        // Brackets each argument in the failure text, e.g. " [--seconds] [  7]", so empty and
        // blank arguments stay visible.
        std::string line;
        for (const char* a : c.args)
            line += std::string(" [") + a + "]";
        // ASSERT stops at the first line of the wrong kind, since its options would not be
        // meaningful to compare.
        ASSERT_EQ(p.kind, CommandLine::interactive) << line;
        EXPECT_EQ(p.options.mute, c.mute) << line;
        EXPECT_EQ(p.options.seconds, c.seconds) << line;
        if (c.snapshot_dir)
            EXPECT_STREQ(p.options.snapshot_dir, c.snapshot_dir) << line;
        else
            EXPECT_EQ(p.options.snapshot_dir, nullptr) << line;
    }
}

// The headless form is exactly these three words, in this order. Its directory is taken as given,
// even when it is empty or spelled like an option.
TEST(CommandLine, HeadlessFormTakesAnyDirectoryText) {
    for (const char* dir : {"out", "", "--mute", "dir/", "--headless"}) {
        Parsed p = parse({"--headless", "--snapshots", dir});
        ASSERT_EQ(p.kind, CommandLine::headless) << dir;
        EXPECT_STREQ(p.options.snapshot_dir, dir);
    }
}

// Covers --seconds outside 1..86400, trailing text, minus signs, hex and missing values. Also
// covers --headless with missing, extra or reordered words, and options spelled any other way.
TEST(CommandLine, RejectedLines) {
    const std::vector<std::vector<const char*>> cases = {
        {"--seconds", "0"},
        {"--seconds", "86401"},
        {"--seconds", "4294967297"},           // wraps to 1 in 32 bits
        {"--seconds", "18446744073709551617"}, // out of range for strtoul
        {"--seconds", "5x"},
        {"--seconds", "5 "},
        {"--seconds", ""},
        {"--seconds", "   "},
        {"--seconds", "-1"},
        {"--seconds", " -5"},
        {"--seconds", "-18446744073709551615"}, // negates to 1 in unsigned arithmetic
        {"--seconds", "0x10"},
        {"--seconds"},
        {"--mute", "--seconds"},
        {"--snapshots"},
        {"--headless"},
        {"--headless", "--snapshots"},
        {"--headless", "--mute", "x"},
        {"--mute", "--headless", "--snapshots", "x"},
        {"--headless", "--snapshots", "x", "--mute"},
        {"--Mute"},
        {"--mute=1"},
        {"--seconds=5"},
        {"--sec", "5"},
        {"-m"},
        {""},
    };
    // Each line must give usage_error; the bracketed text names the failing line.
    for (const auto& args : cases) {
        std::string line;
        for (const char* a : args)
            line += std::string(" [") + a + "]";
        EXPECT_EQ(parse(args).kind, CommandLine::usage_error) << line;
    }
}

} // namespace
