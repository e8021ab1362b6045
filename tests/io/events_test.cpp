// corvalith-io events, run as a program against a fake input device
// (tests/fakedev/io): the test writes the device's records into one end of a
// socket pair and unplugs the device by closing it.

#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string program = CORVALITH_IO_PROGRAM;
const std::string fake_layer = CORVALITH_FAKEDEV_IO;
const std::string disconnected = "Input device disconnected\n";
const std::string duration_message = "Duration must be 1..300 seconds\n";

// Slack for a loaded machine and for emulation on top of what the program
// promises about time.
constexpr double slack_s = 3.0;

// The descriptor number under which the child inherits its end of the pair.
constexpr int inherited_fd = 10;

struct Record {
    uint16_t type, code;
    int32_t value;
};

std::string line_of(const Record& r) {
    return "type=" + std::to_string(r.type) + " code=" + std::to_string(r.code) +
           " value=" + std::to_string(r.value) + "\n";
}

std::string hex(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%#lx", v);
    return buf;
}

// Log of a run that opened, asked the version and closed.
std::string plain_log() {
    return "input open flags=" + hex(O_RDONLY | O_NONBLOCK) + "\ninput ioctl " +
           hex(EVIOCGVERSION) + "\ninput close\n";
}

class FakeInput {
  public:
    FakeInput() {
        device = dir_.path() + "/event0";
        log_path_ = dir_.path() + "/log";
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
            test_end_ = pair[0];
            child_end_ = pair[1];
        }
    }
    ~FakeInput() {
        if (test_end_ >= 0)
            close(test_end_);
        if (child_end_ >= 0)
            close(child_end_);
    }

    ProgramRun setup(std::vector<std::string> args = {"300"},
                     std::map<std::string, std::string> extra = {}) const {
        ProgramRun s;
        s.argv = {program, "events", device};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        s.env = {{"LD_PRELOAD", fake_layer},
                 {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                 {"CORVALITH_FAKE_INPUT_DEVICE", device},
                 {"CORVALITH_FAKE_INPUT_FD", std::to_string(inherited_fd)},
                 {"CORVALITH_FAKE_LOG", log_path_}};
        for (auto& [k, v] : extra)
            s.env[k] = v;
        s.pass_fd = child_end_;
        s.pass_as = inherited_fd;
        return s;
    }

    // After the child started: only it holds its end now.
    void child_started() {
        close(child_end_);
        child_end_ = -1;
    }

    void feed(const Record& r) {
        input_event e;
        std::memset(&e, 0, sizeof e);
        e.type = r.type, e.code = r.code, e.value = r.value;
        ASSERT_EQ(write(test_end_, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    }
    void feed_bytes(size_t n) {
        std::string junk(n, '\x5A');
        ASSERT_EQ(write(test_end_, junk.data(), n), static_cast<ssize_t>(n));
    }
    void unplug() {
        close(test_end_);
        test_end_ = -1;
    }

    std::string banner(unsigned seconds) const {
        return "Kavrilon | Read-only input events from " + device + " (" + std::to_string(seconds) +
               " seconds).\n";
    }
    std::string log() const { return read_file(log_path_).value_or(""); }

    std::string device;

  private:
    TempDir dir_;
    std::string log_path_;
    int test_end_ = -1, child_end_ = -1;
};

const std::vector<Record> sample = {
    {EV_KEY, KEY_A, 1},      {EV_SYN, SYN_REPORT, 0},    {EV_REL, REL_X, -5},
    {EV_SYN, SYN_REPORT, 0}, {EV_ABS, ABS_X, INT32_MIN}, {EV_MSC, MSC_SCAN, INT32_MAX},
    {65535, 65535, -1},      {EV_KEY, KEY_A, 0},         {EV_SYN, SYN_REPORT, 0},
};

std::string lines_of(const std::vector<Record>& records, size_t count) {
    std::string s;
    for (size_t i = 0; i < count && i < records.size(); ++i)
        s += line_of(records[i]);
    return s;
}

// ---------------------------------------------------------------------------
// Records

TEST(Events, EveryRecordOneLineInOrder) {
    FakeInput input;
    // Some records wait in the device before the program starts, the rest
    // come while it runs.
    for (size_t i = 0; i < 4; ++i)
        input.feed(sample[i]);
    Child child(input.setup());
    input.child_started();
    ASSERT_TRUE(child.wait_for_output(input.banner(300))) << child.err;
    for (size_t i = 4; i < sample.size(); ++i)
        input.feed(sample[i]);
    ASSERT_TRUE(child.wait_for_lines(1 + sample.size())) << child.out << child.err;
    child.send(SIGINT);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, input.banner(300) + lines_of(sample, sample.size()));
    EXPECT_EQ(child.err, "");
    // Read-only, non-blocking, no grab: the version request is the only one.
    EXPECT_EQ(input.log(), plain_log());
}

TEST(Events, PartialRecordsAreSkipped) {
    FakeInput input;
    input.feed_bytes(10);
    input.feed(sample[0]);
    input.feed_bytes(23);
    input.feed(sample[1]);
    Child child(input.setup());
    input.child_started();
    ASSERT_TRUE(child.wait_for_lines(3)) << child.out << child.err;
    child.send(SIGINT);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, input.banner(300) + lines_of(sample, 2));
    EXPECT_EQ(child.err, "");
}

TEST(Events, NoEventPrintsOnlyTheBanner) {
    FakeInput input;
    Child child(input.setup({"1"}));
    input.child_started();
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, input.banner(1));
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(input.log(), plain_log());
}

// ---------------------------------------------------------------------------
// The device goes away

TEST(Events, UnpluggedMidRun) {
    FakeInput input;
    Child child(input.setup());
    input.child_started();
    ASSERT_TRUE(child.wait_for_output(input.banner(300))) << child.err;
    input.feed(sample[0]);
    input.feed(sample[1]);
    ASSERT_TRUE(child.wait_for_lines(3)) << child.out << child.err;
    input.unplug();
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, disconnected);
    EXPECT_EQ(child.out, input.banner(300) + lines_of(sample, 2));
    EXPECT_EQ(input.log(), plain_log());
}

TEST(Events, HangupWithDataWaitingEndsWithoutReadingIt) {
    FakeInput input;
    input.feed(sample[0]);
    input.unplug();
    Child child(input.setup());
    input.child_started();
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, disconnected);
    EXPECT_EQ(child.out, input.banner(300));
}

// ---------------------------------------------------------------------------
// Paths that are no input device

// The text for the errno the version request gets on this descriptor here
// (the kernel says ENOTTY; user-mode emulation may answer for it).
std::string version_error(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return std::string("cannot open ") + path;
    int version = 0;
    const int r = ioctl(fd, EVIOCGVERSION, &version);
    const int error = errno;
    close(fd);
    return r == 0 ? std::string("version request succeeded") : std::strerror(error);
}

TEST(Events, RegularFileIsNoEvdevDevice) {
    TempDir dir;
    const std::string path = dir.path() + "/regular";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a device\n", f);
    std::fclose(f);
    ProgramResult r = run_program(program, {"events", path, "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "evdev version: " + version_error(path) + "\n");
    EXPECT_EQ(r.out, "");
}

TEST(Events, TerminalIsNoEvdevDevice) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    const std::string path = ptsname(master);
    const std::string expected = "evdev version: " + version_error(path) + "\n";
    ProgramResult r = run_program(program, {"events", path});
    close(master);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
}

TEST(Events, MissingDevice) {
    TempDir dir;
    const std::string path = dir.path() + "/no-such-event";
    ProgramResult r = run_program(program, {"events", path, "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, path + ": " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------
// Failing calls

struct FailureCase {
    const char* name;
    const char* rule; // CORVALITH_FAULTS
    int status;
    std::string err; // for status 1
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class CallFails : public testing::TestWithParam<FailureCase> {};

// Records wait before the start. A failure that ends the monitor prints the
// errno of the failed call (the fake's close leaves EIO behind); one that is
// passed over leaves every record printed.
TEST_P(CallFails, EndsWithItsMessageOrIsPassedOver) {
    const FailureCase& c = GetParam();
    FakeInput input;
    input.feed(sample[0]);
    input.feed(sample[1]);
    Child child(input.setup({"300"}, {{"CORVALITH_FAULTS", c.rule}}));
    input.child_started();
    if (c.status == 0) {
        ASSERT_TRUE(child.wait_for_lines(3)) << child.out << child.err;
        child.send(SIGINT);
    }
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, c.status);
    EXPECT_EQ(child.err, c.err);
    EXPECT_EQ(child.out, input.banner(300) + (c.status == 0 ? lines_of(sample, 2) : ""));
    EXPECT_EQ(input.log(), plain_log());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallFails,
    testing::Values(FailureCase{"PollOutOfMemory", "input.poll:ENOMEM", 1,
                                std::string("poll: ") + std::strerror(ENOMEM) + "\n"},
                    FailureCase{"PollInterrupted", "input.poll#1-3:EINTR", 0, ""},
                    FailureCase{"ReadNoDevice", "input.read:ENODEV", 1,
                                std::string("read: ") + std::strerror(ENODEV) + "\n"},
                    FailureCase{"ReadWouldBlock", "input.read#1-2:EAGAIN", 0, ""},
                    FailureCase{"ReadInterrupted", "input.read#1-2:EINTR", 0, ""}),
    [](const testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Stop signals

class StopAtRecord : public testing::TestWithParam<int> {};

// The fake raises the signal as the third record is read: that record is
// still printed, the ones queued behind it are not.
TEST_P(StopAtRecord, NoFurtherLinesAndStatus0) {
    const int signal_number = GetParam();
    FakeInput input;
    for (size_t i = 0; i < 6; ++i)
        input.feed(sample[i]);
    Child child(input.setup(
        {"300"},
        {{"CORVALITH_FAULTS", "input.record#3:SIG" + std::string(sigabbrev_np(signal_number))}}));
    input.child_started();
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 0) << "signal " << child.signal;
    EXPECT_EQ(child.out, input.banner(300) + lines_of(sample, 3));
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(input.log(), "input open flags=" + hex(O_RDONLY | O_NONBLOCK) + "\ninput ioctl " +
                               hex(EVIOCGVERSION) + "\ninput signal " +
                               std::to_string(signal_number) + "\ninput close\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopAtRecord, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& i) {
                             return std::string(i.param == SIGINT    ? "Sigint"
                                                : i.param == SIGTERM ? "Sigterm"
                                                                     : "Sighup");
                         });

TEST(Events, SigintWhileWaitingEndsWithinAPass) {
    FakeInput input;
    Child child(input.setup());
    input.child_started();
    ASSERT_TRUE(child.wait_for_output(input.banner(300))) << child.err;
    const double signalled = mono_seconds();
    child.send(SIGINT);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, input.banner(300));
    EXPECT_EQ(child.err, "");
    // The wait is cut short, or lasts 100 ms at most.
    EXPECT_LT(child.ended_at - signalled, 0.1 + slack_s);
}

// The event lines are the product: once standard output takes no more, the
// monitor ends with the failure's text and status 1, the device closed first.
struct OutputCase {
    const char* name;
    const char* stdout_path; // standard output is this file; else a pipe that
                             // the test closes after the banner, with SIGPIPE
                             // ignored in the program
    int error;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class EventOutputFails : public testing::TestWithParam<OutputCase> {};

TEST_P(EventOutputFails, EndsWithTheMessageAndStatus1) {
    const OutputCase& c = GetParam();
    FakeInput input;
    ProgramRun setup = input.setup();
    setup.stdout_path = c.stdout_path;
    setup.sigpipe_ignored = std::string(c.stdout_path).empty();
    Child child(setup);
    input.child_started();
    if (setup.sigpipe_ignored) {
        // One record only: a record fed after the program ended would raise
        // SIGPIPE here.
        ASSERT_TRUE(child.wait_for_output(input.banner(300))) << child.err;
        child.close_output();
        input.feed(sample[0]);
    }
    // Without the check the monitor would go on for its 300 s.
    ASSERT_TRUE(child.wait(30));
    EXPECT_EQ(child.signal, 0);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, std::string("write standard output: ") + std::strerror(c.error) + "\n");
    EXPECT_EQ(input.log(), plain_log());
}

INSTANTIATE_TEST_SUITE_P(Outputs, EventOutputFails,
                         testing::Values(OutputCase{"BannerToAFullDevice", "/dev/full", ENOSPC},
                                         OutputCase{"EventLineToAClosedPipe", "", EPIPE}),
                         [](const testing::TestParamInfo<OutputCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(Events, StdoutReaderGoneEndsTheMonitor) {
    // Unlike the framebuffer test, nothing needs undoing here: a closed pipe
    // ends the program, as "| head" expects.
    FakeInput input;
    ProgramRun setup = input.setup();
    setup.stdout_reader_gone = true;
    Child child(setup);
    input.child_started();
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.signal, SIGPIPE);
    EXPECT_EQ(child.err, "");
}

// ---------------------------------------------------------------------------
// The duration

TEST(Duration, RefusedBeforeTheDeviceIsOpened) {
    const std::vector<std::string> refused = {
        "0",
        "301",
        "-5",
        "-1",
        "-0",
        "-18446744073709551316",  // would wrap to 300
        " -18446744073709551615", // would wrap to 1
        "10s",
        "",
        " ",
        "7 ",
        "1.5",
        "abc",
        "0x10",
        "18446744073709551617",
        "99999999999999999999",
    };
    for (const std::string& text : refused) {
        FakeInput input;
        Child child(input.setup({text}));
        input.child_started();
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status, 2) << "'" << text << "'";
        EXPECT_EQ(child.err, duration_message) << "'" << text << "'";
        EXPECT_EQ(child.out, "") << "'" << text << "'";
        EXPECT_EQ(input.log(), "") << "'" << text << "' opened the device";
    }
}

TEST(Duration, AcceptedFormsShowInTheBanner) {
    const std::vector<std::pair<std::vector<std::string>, unsigned>> accepted = {
        {{}, 10},     {{"300"}, 300}, {{"1"}, 1},    {{" 7"}, 7},
        {{"\t7"}, 7}, {{"+7"}, 7},    {{"010"}, 10}, {{"0300"}, 300},
    };
    for (const auto& [args, seconds] : accepted) {
        const std::string shown = args.empty() ? "(none)" : "'" + args[0] + "'";
        FakeInput input;
        Child child(input.setup(args));
        input.child_started();
        EXPECT_TRUE(child.wait_for_output(input.banner(seconds))) << shown << ": " << child.out;
        child.send(SIGINT);
        ASSERT_TRUE(child.wait());
        EXPECT_EQ(child.status, 0) << shown;
        EXPECT_EQ(child.out, input.banner(seconds)) << shown;
        EXPECT_EQ(child.err, "") << shown;
    }
}

struct LengthCase {
    const char* name;
    std::vector<std::string> args;
    long start_ns; // the program's first clock reading this far past a whole
                   // second (fake clock); -1: the real clock
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name;
}

class RunLength : public testing::TestWithParam<LengthCase> {};

// The monitor runs the whole duration from its banner on, and ends at most
// one wait of 100 ms after that. The banner comes after the spawn (the lower
// bound is measured from there) and before the test has read it (the upper
// bound is measured from there).
TEST_P(RunLength, RunsTheDurationFromTheBanner) {
    const LengthCase& c = GetParam();
    const unsigned seconds = c.args.empty() ? 10 : static_cast<unsigned>(std::stoul(c.args[0]));
    FakeInput input;
    std::map<std::string, std::string> extra;
    if (c.start_ns >= 0)
        extra["CORVALITH_FAKE_CLOCK_START_NS"] = std::to_string(c.start_ns);
    Child child(input.setup(c.args, extra));
    input.child_started();
    ASSERT_TRUE(child.wait_for_output(input.banner(seconds))) << child.err;
    ASSERT_TRUE(child.wait(seconds + 60));
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, input.banner(seconds));
    EXPECT_GE(child.ended_at - child.started_at, seconds);
    EXPECT_LE(child.ended_at - child.output_at, seconds + 0.1 + slack_s);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, RunLength,
    testing::Values(LengthCase{"Seconds1", {"1"}, -1},
                    // Started late in a second: the whole second still runs.
                    LengthCase{"Seconds1StartedLateInASecond", {"1"}, 950000000},
                    LengthCase{"Seconds2StartedLateInASecond", {"2"}, 900000000},
                    LengthCase{"Default10", {}, -1}),
    [](const testing::TestParamInfo<LengthCase>& i) { return std::string(i.param.name); });

} // namespace
