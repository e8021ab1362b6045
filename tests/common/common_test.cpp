// The pieces of common/ that two programs share: the bounded number of the
// command line (the cube's --seconds, the probe's SECONDS) and the stop
// signals' installation.

#include "bounded_integer.h"
#include "stop_signal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

struct BoundedCase {
    const char* text;
    bool in_seconds;  // accepted as 1..86400 (the cube's --seconds)
    bool in_duration; // accepted as 1..300 (the probe's SECONDS)
    unsigned long value;
};

// strtoul's grammar in base 10, nothing after the digits, no minus sign, and
// the bounds: one table for both programs, so that they accept and refuse
// the same texts.
const BoundedCase bounded_cases[] = {
    {"1", true, true, 1},
    {"300", true, true, 300},
    {"301", true, false, 301},
    {"86400", true, false, 86400},
    {"86401", false, false, 0},
    {"0", false, false, 0},
    {"  7", true, true, 7},
    {"+7", true, true, 7},
    {"\t+12", true, true, 12},
    {"007", true, true, 7},
    {"010", true, true, 10}, // not octal
    {"", false, false, 0},
    {"   ", false, false, 0},
    {"+", false, false, 0},
    {"++1", false, false, 0},
    {"5x", false, false, 0},
    {"5 ", false, false, 0},
    {"0x10", false, false, 0},
    {"-1", false, false, 0},
    {" -5", false, false, 0},
    {"-18446744073709551615", false, false, 0}, // negates to 1 in unsigned arithmetic
    {"-18446744073709551316", false, false, 0}, // negates to 300
    {"4294967297", false, false, 0},            // 1 in 32 bits
    {"18446744073709551617", false, false, 0},  // beyond unsigned long
};

TEST(BoundedInteger, OneGrammarForBothPrograms) {
    for (const BoundedCase& c : bounded_cases) {
        for (const bool seconds : {true, false}) {
            unsigned long value = 12345;
            errno = EDOM;
            const bool accepted = parse_bounded(c.text, 1, seconds ? 86400 : 300, value);
            const bool expected = seconds ? c.in_seconds : c.in_duration;
            EXPECT_EQ(accepted, expected)
                << '"' << c.text << '"' << (seconds ? " seconds" : " duration");
            EXPECT_EQ(value, expected ? c.value : 12345ul) << '"' << c.text << '"';
            EXPECT_EQ(errno, EDOM) << '"' << c.text << '"';
        }
    }
}

// The cube's stop signals interrupt a blocking call (its sleeps and device
// requests end at once); the probe's are resumed. Either way the handler is
// the one that sets stop_requested, and it stays installed.
TEST(StopSignals, InstalledWithTheKindOfRestartAsked) {
    struct sigaction saved[2];
    sigaction(SIGUSR1, nullptr, &saved[0]);
    sigaction(SIGUSR2, nullptr, &saved[1]);
    for (const StopSignals kind : {StopSignals::interrupting, StopSignals::restarting}) {
        install_stop_signals({SIGUSR1, SIGUSR2}, kind);
        for (const int s : {SIGUSR1, SIGUSR2}) {
            struct sigaction now {};
            ASSERT_EQ(sigaction(s, nullptr, &now), 0);
            EXPECT_EQ(now.sa_handler, &on_stop_signal);
            EXPECT_EQ((now.sa_flags & SA_RESTART) != 0, kind == StopSignals::restarting);
            EXPECT_EQ(now.sa_flags & SA_RESETHAND, 0);
        }
    }
    EXPECT_EQ(stop_requested.load(), 0);
    raise(SIGUSR2);
    EXPECT_EQ(stop_requested.load(), 1);
    stop_requested.store(0);
    sigaction(SIGUSR1, &saved[0], nullptr);
    sigaction(SIGUSR2, &saved[1], nullptr);
}

} // namespace
