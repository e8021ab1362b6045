// corvalith-emmc run as a program against scratch filesystems made by the
// tests: a tmpfs of an exact size, an ext4 image whose superuser reserve is
// tuned, and an ext4 image whose device runs out of room under it. Faults the
// filesystems cannot produce on demand come from a small LD_PRELOAD layer
// (fault_inject.c).
//
// What both modes promise alike (the sequential passes and --random) is one
// suite, EmmcModes, run once per mode with that mode's own figures (its call
// numbers, its lines); what one mode alone does is in EmmcProgram (the
// sequential passes) and EmmcRandom.
#include "run_program.h"
#include "scratch_mounts.h"
#include "usage_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <pthread.h>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string program = CORVALITH_EMMC_PROGRAM;
const std::string fault_layer = CORVALITH_EMMC_FAULT_LAYER;

constexpr uint64_t mib = 1048576;
constexpr uint64_t space_required = 603979776; // 576 MiB
constexpr uint64_t roomy = 700 * mib;

const std::string title = "Sequential direct I/O, 512 MiB per pass, queue depth 1";
const std::string random_title =
    "Random direct I/O, 4 KiB requests over 512 MiB, queue depth 1, 10 s per pass";
const std::string space_message = "A writable filesystem with 576 MiB free is required\n";

// The warning for a directory on tmpfs, printed once the test file is open
// for direct I/O. The scratch filesystems that are not tmpfs are ext4.
std::string tmpfs_warning(const std::string& dir) {
    return dir + " is on a memory filesystem (tmpfs): the figures measure memory, not storage\n";
}

// Requests per pass of each block size (512 MiB / block size).
constexpr long requests_4k = 131072;
constexpr long requests_128k = 4096;

// Writes of the random run's layout before its passes: 512 MiB in 1 MiB
// requests.
constexpr long layout_writes = 512;

#define REQUIRE_SCRATCH(fs)                                                                        \
    do {                                                                                           \
        if ((fs).status().forbidden)                                                               \
            GTEST_SKIP() << "this machine forbids mounting: " << (fs).status().message;            \
        ASSERT_TRUE((fs).status().ready) << (fs).status().message;                                 \
    } while (0)

// The filesystem a view is built on: a roomy tmpfs or a loop-mounted ext4.
class ScratchBase {
  public:
    explicit ScratchBase(bool on_tmpfs) {
        if (on_tmpfs)
            tmpfs_.emplace(roomy);
        else
            ext4_.emplace(Ext4Options{});
    }
    const ScratchStatus& status() const { return tmpfs_ ? tmpfs_->status() : ext4_->status(); }
    const std::string& path() const { return tmpfs_ ? tmpfs_->path() : ext4_->path(); }

  private:
    std::optional<TmpfsMount> tmpfs_;
    std::optional<LoopExt4> ext4_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start)); // unterminated last line
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Checks that out is the title followed by the first `passes` result lines,
// each newline-terminated, in the fixed order, with a rate that is 512 MiB
// over the printed time.
void expect_result_lines(const std::string& out, size_t passes) {
    static const char* expected[] = {"4 KiB write",  "4 KiB read",     "128 KiB write",
                                     "128 KiB read", "1024 KiB write", "1024 KiB read"};
    ASSERT_LE(passes, 6u);
    ASSERT_TRUE(out.empty() || out.back() == '\n') << out;
    std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), passes + 1) << out;
    EXPECT_EQ(lines[0], title);
    static const std::regex result(
        R"(^(\d+ KiB (?:write|read)) (\d+\.\d{2}) MiB/s \((\d+\.\d{3}) s\)$)");
    for (size_t i = 0; i < passes; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i + 1], m, result)) << lines[i + 1];
        EXPECT_EQ(m[1].str(), expected[i]) << lines[i + 1];
        double rate = std::stod(m[2].str());
        double elapsed = std::stod(m[3].str());
        ASSERT_GT(elapsed, 0.0005) << lines[i + 1];
        // Both figures are rounded for printing: allow for that, no more.
        EXPECT_GE(rate, 512.0 / (elapsed + 0.0005) - 0.005) << lines[i + 1];
        EXPECT_LE(rate, 512.0 / (elapsed - 0.0005) + 0.005) << lines[i + 1];
    }
}

// Names in dir that the program's test file would have.
std::vector<std::string> test_files_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return {"<cannot list " + dir + ">"};
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind(".corvalith-emmc-", 0) == 0)
            names.push_back(name);
    }
    closedir(d);
    return names;
}

// Bytes in use on the filesystem holding dir.
uint64_t used_bytes(const std::string& dir) {
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// A run of the program with options (before the directory) on dir, under the
// fault layer with these of its settings: the rules of CORVALITH_FAULTS
// (tests/fakedev/fault_rules.h, the layer's calls in fault_inject.c) and its
// fake device's variables. With no settings, without the layer.
ProgramRun run_of(const std::vector<std::string>& options, const std::string& dir,
                  const Settings& settings) {
    ProgramRun run;
    run.argv = {program};
    run.argv.insert(run.argv.end(), options.begin(), options.end());
    run.argv.push_back(dir);
    if (!settings.empty()) {
        run.env["LD_PRELOAD"] = fault_layer;
        // In the sanitizer build the program carries its own runtime, which
        // would otherwise refuse to come second.
        run.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    }
    for (const auto& [name, value] : settings)
        run.env[name] = value;
    return run;
}

ProgramResult run_emmc(const std::string& dir) {
    return run_program(program, {dir});
}

// A sequential run with the fault layer and these rules of CORVALITH_FAULTS.
ProgramResult run_with_faults(const std::string& dir, const std::string& faults) {
    return run_program(run_of({}, dir, {{"CORVALITH_FAULTS", faults}}));
}

// A random run on dir under the fault layer, with these of its settings.
ProgramResult run_random_with_faults(const std::string& dir, const Settings& settings) {
    return run_program(run_of({"--random"}, dir, settings));
}

// A latency list for the fake clock: count copies of ns, comma-separated.
std::string repeated(long count, long ns) {
    std::string list;
    for (long i = 0; i < count; ++i)
        list += (list.empty() ? "" : ",") + std::to_string(ns);
    return list;
}

// One millisecond per request on the fault layer's fake clock: 10,000
// requests make a random pass, and its line is known.
const Settings millisecond_requests = {{"CORVALITH_FAKE_EMMC_WRITE_LATENCY_NS", "1000000"},
                                       {"CORVALITH_FAKE_EMMC_READ_LATENCY_NS", "1000000"}};
const std::string millisecond_write_line =
    "4 KiB random write 1000 IOPS 3.91 MiB/s, latency p50 1.000 ms p99 1.000 ms max 1.000 ms";
const std::string millisecond_read_line =
    "4 KiB random read 1000 IOPS 3.91 MiB/s, latency p50 1.000 ms p99 1.000 ms max 1.000 ms";

// Checks that out is the random title followed by the first `passes` lines
// of a run of millisecond requests.
void expect_millisecond_lines(const std::string& out, size_t passes) {
    const std::string lines[] = {random_title, millisecond_write_line, millisecond_read_line};
    ASSERT_LE(passes, 2u);
    std::string expected;
    for (size_t i = 0; i <= passes; ++i)
        expected += lines[i] + "\n";
    EXPECT_EQ(out, expected);
}

// Describes how the file at path departs from size bytes of the test
// pattern (0xA5), showing the text found; empty when it does not.
std::string departure_from_pattern(const std::string& path, uint64_t size) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return "cannot open " + path;
    std::string found;
    std::vector<char> chunk(mib);
    uint64_t offset = 0;
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), f);
        if (got == 0)
            break;
        for (size_t i = 0; i < got && found.empty(); ++i) {
            if (static_cast<unsigned char>(chunk[i]) != 0xA5) {
                size_t end = i;
                while (end < got && end - i < 80 && static_cast<unsigned char>(chunk[end]) != 0xA5)
                    ++end;
                found.assign(chunk.data() + i, end - i);
                found += " at offset " + std::to_string(offset + i);
            }
        }
        offset += got;
    }
    std::fclose(f);
    if (!found.empty())
        return found;
    if (offset != size)
        return std::to_string(offset) + " bytes instead of " + std::to_string(size);
    return "";
}

// Ignores and blocks SIGINT in the test process while it lives, as a shell
// does for a background job of a script; children inherit both.
class InterruptsIgnored {
  public:
    InterruptsIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &saved_action_);
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, &saved_mask_);
    }
    ~InterruptsIgnored() {
        pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
        sigaction(SIGINT, &saved_action_, nullptr);
    }
    InterruptsIgnored(const InterruptsIgnored&) = delete;
    InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

  private:
    struct sigaction saved_action_ {};
    sigset_t saved_mask_{};
};

// ---------------------------------------------------------------------------
// What both modes promise, run once per mode

// A fault injected into a run, and what the run shows then.
struct InjectedFault {
    const char* name;
    std::string faults; // CORVALITH_FAULTS
    int lines;          // result lines printed before the failure; -1: no title either
    const char* err;    // after the memory-filesystem warning
    bool file_left = false;
    bool direct_io_open = true; // the test file got direct I/O (the tmpfs warning came)
};

// One mode of the program, with the figures that its runs differ by.
struct Mode {
    const char* name;
    std::vector<std::string> options; // before the directory
    const std::string& title;
    // Settings of every run under the fault layer that reaches the passes
    // (besides the faults).
    Settings device;
    // Checks that out is the title and the first `lines` result lines.
    void (*expect_lines)(const std::string& out, size_t lines);
    size_t result_lines; // of a whole run
    // CORVALITH_FAULTS: one write and one read of the passes come back with
    // EINTR.
    std::string interrupted;
    const std::vector<InjectedFault>& faults;
    // The write that opens the pass where a filesystem is made to fill up,
    // and the result lines printed before that pass.
    long filling_write;
    size_t lines_before_filling;
    // A stop signal comes once this much of the filesystem is in use, with
    // the writes slowed by these rules (empty: none).
    uint64_t used_under_way;
    std::string slowing;
};

// Calls are counted from 1 over the whole run: the 4 KiB passes make 131072
// requests each, the 128 KiB passes 4096, the 1 MiB passes 512.
const std::vector<InjectedFault> sequential_faults = {
    {"asprintf fails", "emmc.asprintf:ENOMEM", -1, "", false, false},
    {"filesystem refuses direct I/O (the file is made, then O_DIRECT refused)",
     "emmc.direct_io:EINVAL", -1, "create direct I/O test file: Invalid argument\n", false, false},
    {"name cannot be removed", "emmc.unlink:EBUSY", -1,
     "unlink open test file: Device or resource busy\n", true, false},
    {"no aligned buffer", "emmc.posix_memalign:ENOMEM", -1,
     "Could not allocate an aligned I/O buffer\n"},
    {"first truncation fails", "emmc.ftruncate#1:EIO", 0,
     "eMMC performance test: Input/output error\n"},
    {"filesystem full in the 4 KiB write pass", "emmc.write#1001:ENOSPC", 0,
     "eMMC performance test: No space left on device\n"},
    {"flush fails after the 4 KiB write pass", "emmc.fdatasync#1:EIO", 0,
     "eMMC performance test: Input/output error\n"},
    {"seek before the 4 KiB read pass fails", "emmc.lseek#2:ESPIPE", 1,
     "eMMC performance test: Illegal seek\n"},
    {"short read in the 4 KiB read pass, its rest at the end of the file",
     "emmc.read#11:short,emmc.read#12:eof", 1, "eMMC performance test: Input/output error\n"},
    {"clock fails at the end of the 4 KiB read pass", "emmc.clock_gettime#4:EINVAL", 1,
     "clock_gettime: Invalid argument\n"},
    {"write error in the 128 KiB write pass",
     "emmc.write#" + std::to_string(requests_4k + 101) + ":EIO", 2,
     "eMMC performance test: Input/output error\n"},
    {"end of file in the 128 KiB read pass",
     "emmc.read#" + std::to_string(requests_4k + 6) + ":eof", 3,
     "eMMC performance test: Input/output error\n"},
    {"truncation before the 1 MiB passes fails", "emmc.ftruncate#3:EFBIG", 4,
     "eMMC performance test: File too large\n"},
    // A filesystem that fills up under a write moves what still fits, and
    // refuses the rest: its reason is the one reported.
    {"short write in the 1 MiB write pass, its rest refused for want of space",
     "emmc.write#" + std::to_string(requests_4k + requests_128k + 11) + ":short,emmc.write#" +
         std::to_string(requests_4k + requests_128k + 12) + ":ENOSPC",
     4, "eMMC performance test: No space left on device\n"},
    {"short write in the 1 MiB write pass, its rest short again",
     "emmc.write#" + std::to_string(requests_4k + requests_128k + 11) + ":short,emmc.write#" +
         std::to_string(requests_4k + requests_128k + 12) + ":short",
     4, "eMMC performance test: Input/output error\n"},
    {"read error in the 1 MiB read pass",
     "emmc.read#" + std::to_string(requests_4k + requests_128k + 501) + ":EIO", 5,
     "eMMC performance test: Input/output error\n"},
};

// The random run's writes are counted after the layout's 512.
std::string random_write(long number) {
    return "emmc.write#" + std::to_string(layout_writes + number);
}

const std::vector<InjectedFault> random_faults = {
    {"no memory for the latency table (after the I/O buffer's)", "emmc.posix_memalign#2:ENOMEM", -1,
     "Could not allocate the latency table\n"},
    {"filesystem full while the file is laid out", "emmc.write#11:ENOSPC", 0,
     "eMMC performance test: No space left on device\n"},
    {"short write while the file is laid out, its rest refused for want of space",
     "emmc.write#11:short,emmc.write#12:ENOSPC", 0,
     "eMMC performance test: No space left on device\n"},
    {"the layout's flush fails", "emmc.fdatasync#1:EIO", 0,
     "eMMC performance test: Input/output error\n"},
    {"EIO on the 101st random write", random_write(101) + ":EIO", 0,
     "eMMC performance test: Input/output error\n"},
    {"short random write, its rest short again",
     random_write(3001) + ":short," + random_write(3002) + ":short", 0,
     "eMMC performance test: Input/output error\n"},
    {"the write pass's flush fails", "emmc.fdatasync#2:EIO", 0,
     "eMMC performance test: Input/output error\n"},
    {"the clock fails in the write pass", "emmc.clock_gettime#51:EINVAL", 0,
     "clock_gettime: Invalid argument\n"},
    {"EIO on the 101st random read", "emmc.read#101:EIO", 1,
     "eMMC performance test: Input/output error\n"},
    {"end of file in the read pass", "emmc.read#5001:eof", 1,
     "eMMC performance test: Input/output error\n"},
};

const Mode sequential{
    .name = "sequential",
    .options = {},
    .title = title,
    .device = {},
    .expect_lines = expect_result_lines,
    .result_lines = 6,
    .interrupted = "emmc.write#501:EINTR,emmc.read#" + std::to_string(requests_4k + 8) + ":EINTR",
    .faults = sequential_faults,
    // The 128 KiB write pass, after the 4 KiB passes.
    .filling_write = requests_4k + 1,
    .lines_before_filling = 2,
    // Any block of the test file: the first write pass is under way.
    .used_under_way = 1,
    .slowing = "emmc.write:200us",
};

const Mode random_mode{
    .name = "random",
    .options = {"--random"},
    .title = random_title,
    .device = millisecond_requests,
    .expect_lines = expect_millisecond_lines,
    .result_lines = 2,
    .interrupted = random_write(101) + ":EINTR,emmc.read#101:EINTR",
    .faults = random_faults,
    // The layout, right after the title.
    .filling_write = 1,
    .lines_before_filling = 0,
    // The whole file laid out: the random write pass is under way.
    .used_under_way = 512 * mib,
    .slowing = "",
};

class EmmcModes : public ::testing::TestWithParam<const Mode*> {};

void PrintTo(const Mode* mode, std::ostream* out) {
    *out << "the " << mode->name << " run";
}

INSTANTIATE_TEST_SUITE_P(Both, EmmcModes, ::testing::Values(&sequential, &random_mode),
                         [](const ::testing::TestParamInfo<const Mode*>& info) {
                             return std::string(info.param->name);
                         });

TEST_P(EmmcModes, OneBlockLessThanTheRequiredSpaceIsRefused) {
    const Mode& mode = *GetParam();
    TmpfsMount fs(space_required - 4096);
    REQUIRE_SCRATCH(fs);

    ProgramResult r = run_program(run_of(mode.options, fs.path(), {}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, space_message);
    EXPECT_TRUE(test_files_in(fs.path()).empty());
}

TEST_P(EmmcModes, InterruptedCallsAreRepeated) {
    // One write and one read of the passes come back with EINTR, having
    // moved nothing: each is made again, and the run completes with the lines
    // of a run without them.
    const Mode& mode = *GetParam();
    TmpfsMount fs(roomy);
    REQUIRE_SCRATCH(fs);

    Settings settings = mode.device;
    settings.emplace_back("CORVALITH_FAULTS", mode.interrupted);
    ProgramResult r = run_program(run_of(mode.options, fs.path(), settings));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, tmpfs_warning(fs.path()));
    mode.expect_lines(r.out, mode.result_lines);
    EXPECT_TRUE(test_files_in(fs.path()).empty());
    EXPECT_EQ(used_bytes(fs.path()), 0u);
}

TEST_P(EmmcModes, InjectedFailuresReportStopAndLeaveNothing) {
    const Mode& mode = *GetParam();
    for (const InjectedFault& c : mode.faults) {
        SCOPED_TRACE(c.name);
        TmpfsMount fs(roomy);
        REQUIRE_SCRATCH(fs);

        Settings settings = mode.device;
        settings.emplace_back("CORVALITH_FAULTS", c.faults);
        ProgramResult r = run_program(run_of(mode.options, fs.path(), settings));
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, (c.direct_io_open ? tmpfs_warning(fs.path()) : "") + c.err);
        if (c.lines < 0)
            EXPECT_EQ(r.out, "");
        else
            mode.expect_lines(r.out, static_cast<size_t>(c.lines));

        std::vector<std::string> left = test_files_in(fs.path());
        if (c.file_left) {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].size(), std::string(".corvalith-emmc-XXXXXX").size()) << left[0];
        } else {
            EXPECT_TRUE(left.empty()) << left.front();
            EXPECT_EQ(used_bytes(fs.path()), 0u) << "the test file's blocks outlived the program";
        }
    }
}

TEST_P(EmmcModes, AFilesystemThatFillsUpIsReportedAsFull) {
    // A tmpfs fills up under a pass of large writes: the test takes all but
    // 10 MiB and 64 KiB of it while the pass's first write is held back
    // (5 s; wherever the filling lands in the pass the outcome is the same,
    // the hold only keeps the pass from ending first). The write that meets
    // the end moves the 64 KiB that fit, and the rest of it is refused with
    // ENOSPC: "No space left on device", not a made-up I/O error.
    const Mode& mode = *GetParam();
    constexpr uint64_t room_left = 10 * mib + 64 * 1024;
    TmpfsMount fs(roomy);
    REQUIRE_SCRATCH(fs);

    Child child(run_of(
        mode.options, fs.path(),
        {{"CORVALITH_FAULTS", "emmc.write#" + std::to_string(mode.filling_write) + ":5000ms"}}));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for_lines(1 + mode.lines_before_filling, 600)) << child.err;
    // The pass starts from an empty file (the sequential one truncates it
    // after the line before).
    const double deadline = mono_seconds() + 60;
    while (used_bytes(fs.path()) != 0 && mono_seconds() < deadline)
        usleep(1000);
    ASSERT_EQ(used_bytes(fs.path()), 0u);
    const std::string filler = fs.path() + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct statvfs sv;
    ASSERT_EQ(statvfs(fs.path().c_str(), &sv), 0);
    const uint64_t filled = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize - room_left;
    EXPECT_EQ(fallocate(fd, 0, 0, static_cast<off_t>(filled)), 0) << strerror(errno);
    close(fd);

    ASSERT_TRUE(child.wait(600));
    EXPECT_EQ(child.signal, 0);
    EXPECT_EQ(child.status, 1);
    mode.expect_lines(child.out, mode.lines_before_filling);
    EXPECT_EQ(child.err,
              tmpfs_warning(fs.path()) + "eMMC performance test: No space left on device\n");
    EXPECT_TRUE(test_files_in(fs.path()).empty());
    EXPECT_EQ(used_bytes(fs.path()), filled) << "the test file's blocks outlived the program";
}

// Standard output that takes no more: the title (a full device) or the first
// result line (a pipe the reader closed after the title, SIGPIPE ignored as
// under some service managers). The run ends there, and the failure is
// reported once the test file is gone.
TEST_P(EmmcModes, FailedOutputEndsTheRunWithStatus1) {
    const Mode& mode = *GetParam();
    struct Case {
        const char* name;
        const char* stdout_path; // empty: a pipe closed after the title
        int error;
    };
    const Case cases[] = {
        {"title to a full device", "/dev/full", ENOSPC},
        {"first result line to a closed pipe", "", EPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TmpfsMount fs(roomy);
        REQUIRE_SCRATCH(fs);

        ProgramRun setup = run_of(mode.options, fs.path(), mode.device);
        setup.stdout_path = c.stdout_path;
        setup.sigpipe_ignored = setup.stdout_path.empty();
        Child child(setup);
        ASSERT_TRUE(child.started());
        if (setup.sigpipe_ignored) {
            ASSERT_TRUE(child.wait_for_output(mode.title + "\n")) << child.err;
            child.close_output();
        }
        ASSERT_TRUE(child.wait(600));
        EXPECT_EQ(child.signal, 0);
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.err, tmpfs_warning(fs.path()) +
                                 "write standard output: " + std::strerror(c.error) + "\n");
        EXPECT_TRUE(test_files_in(fs.path()).empty());
        EXPECT_EQ(used_bytes(fs.path()), 0u) << "the test file's blocks outlived the program";
    }
}

TEST_P(EmmcModes, StopSignalsMidPassLeaveNothing) {
    // The signal comes once a pass is surely under way (the test file's
    // blocks have appeared; for the random run, the whole file is laid out).
    // The program has no handler: it ends by the signal, and the unlinked
    // file goes with it. Also when started, as a shell starts a background
    // job of a script, with SIGINT ignored and blocked: it restores neither,
    // and a child starts with every signal at its default.
    const Mode& mode = *GetParam();
    struct Case {
        int signal_number;
        bool interrupts_ignored;
    };
    const Case cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal_number)) +
                     (c.interrupts_ignored ? ", started with SIGINT ignored and blocked" : ""));
        std::optional<InterruptsIgnored> ignored;
        if (c.interrupts_ignored)
            ignored.emplace();
        TmpfsMount fs(roomy);
        REQUIRE_SCRATCH(fs);

        uint64_t most_used = 0;
        ProgramRun run = run_of(
            mode.options, fs.path(),
            mode.slowing.empty() ? Settings{} : Settings{{"CORVALITH_FAULTS", mode.slowing}});
        run.signal_number = c.signal_number;
        run.signal_when = [&] {
            uint64_t used = used_bytes(fs.path());
            if (used != UINT64_MAX && used > most_used)
                most_used = used;
            return most_used >= mode.used_under_way;
        };
        ProgramResult r = run_program(run);

        EXPECT_EQ(r.signal, c.signal_number) << "status " << r.status << ": " << r.err;
        EXPECT_GE(most_used, mode.used_under_way) << "the pass never started";
        // The title was flushed before the first pass: a run cut short
        // still shows what it was doing.
        EXPECT_EQ(r.out, mode.title + "\n");
        EXPECT_EQ(r.err, tmpfs_warning(fs.path()));
        EXPECT_TRUE(test_files_in(fs.path()).empty());
        EXPECT_EQ(used_bytes(fs.path()), 0u) << "the test file's blocks outlived the program";
    }
}

// ---------------------------------------------------------------------------
// The sequential passes: runs that succeed, and the space test

TEST(EmmcProgram, FullRunAtExactlyTheRequiredSpace) {
    // A tmpfs offering exactly 576 MiB: the space test accepts it and the
    // 512 MiB file fits.
    TmpfsMount fs(space_required);
    REQUIRE_SCRATCH(fs);

    ProgramResult r = run_emmc(fs.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, tmpfs_warning(fs.path()));
    expect_result_lines(r.out, 6);
    EXPECT_TRUE(test_files_in(fs.path()).empty());
    EXPECT_EQ(used_bytes(fs.path()), 0u) << "the test file's blocks outlived the program";
}

TEST(EmmcProgram, SpaceReservedForTheSuperuserDoesNotCount) {
    // Below the boundary by one block, though the free blocks including the
    // superuser's reserve are far more than 576 MiB: refused.
    {
        Ext4Options options;
        options.available_bytes = static_cast<int64_t>(space_required - 4096);
        LoopExt4 fs(options);
        REQUIRE_SCRATCH(fs);
        struct statvfs sv;
        ASSERT_EQ(statvfs(fs.path().c_str(), &sv), 0);
        ASSERT_GE(static_cast<uint64_t>(sv.f_bfree) * sv.f_frsize, space_required + 64 * mib);

        ProgramResult r = run_emmc(fs.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, space_message);
        EXPECT_TRUE(test_files_in(fs.path()).empty());
    }
    // Exactly at the boundary: accepted. The first write to the test file
    // fails (injected), which only a run past the space test and the file's
    // creation reaches: the title, that failure, and nothing left behind.
    {
        Ext4Options options;
        options.available_bytes = static_cast<int64_t>(space_required);
        LoopExt4 fs(options);
        REQUIRE_SCRATCH(fs);

        ProgramResult r = run_with_faults(fs.path(), "emmc.write#1:EIO");
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, title + "\n");
        EXPECT_EQ(r.err, "eMMC performance test: Input/output error\n");
        EXPECT_TRUE(test_files_in(fs.path()).empty());
    }
}

TEST(EmmcProgram, AWritePassIsTimedWithItsFlushAndAReadPassWithoutOne) {
    // A flush on tmpfs costs nothing; here every flush of the test file
    // takes 2 s, as a slow device's would. Every write pass's time must
    // include it (the rate is of data on the storage, not in its cache). A
    // read pass has nothing to flush and must stay clear of it: the 128 KiB
    // and 1 MiB read passes (4,096 and 512 requests) take a small fraction of
    // 2 s on tmpfs, emulated and busy too; the 131,072 requests of the 4 KiB
    // pass can take seconds under emulation, so that pass is not timed here.
    constexpr double flush_seconds = 2.0;
    TmpfsMount fs(roomy);
    REQUIRE_SCRATCH(fs);

    ProgramResult r = run_with_faults(fs.path(), "emmc.fdatasync:2000ms");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, tmpfs_warning(fs.path()));
    expect_result_lines(r.out, 6);
    static const std::regex result(R"(^(\d+) KiB (write|read) [\d.]+ MiB/s \((\d+\.\d{3}) s\)$)");
    for (const std::string& line : lines_of(r.out)) {
        std::smatch m;
        if (!std::regex_match(line, m, result))
            continue;
        const double seconds = std::stod(m[3].str());
        if (m[2].str() == "write") {
            EXPECT_GE(seconds, flush_seconds) << line;
        } else if (m[1].str() != "4") {
            EXPECT_LT(seconds, flush_seconds) << line;
        }
    }
    EXPECT_TRUE(test_files_in(fs.path()).empty());
}

TEST(EmmcProgram, TheWarningFollowsTheFileThroughBindMountsAndOverlays) {
    // The file lands on the filesystem under the view: a bind mount of a
    // tmpfs is that tmpfs, and a file made through an overlay lives in its
    // upper layer, whatever the overlay itself reports. The run stops at the
    // buffer allocation, right after the warning.
    struct Case {
        const char* name;
        bool base_is_tmpfs; // else ext4 on a loop device
        ViewKind view;
        const char* kind;                       // in the warning; null: no warning
        const char* upper_name = "upper layer"; // the overlay's upper directory in the base
    };
    const Case cases[] = {
        {"bind mount of a tmpfs", true, ViewKind::bind, "tmpfs"},
        {"overlay whose upper layer is a tmpfs", true, ViewKind::overlay, "tmpfs under an overlay"},
        {"overlay whose upper layer is ext4", false, ViewKind::overlay, nullptr},
        // The overlay's own escapes (\, and \\) under the kernel's.
        {"overlay whose upper layer's path holds a comma and a backslash", true, ViewKind::overlay,
         "tmpfs under an overlay", "upper,lay\\er"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchBase scratch(c.base_is_tmpfs);
        REQUIRE_SCRATCH(scratch);
        const std::string& base = scratch.path();
        MountView view(c.view, base, c.upper_name);
        REQUIRE_SCRATCH(view);

        ProgramResult r = run_with_faults(view.path(), "emmc.posix_memalign:ENOMEM");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string warning = c.kind ? view.path() + " is on a memory filesystem (" + c.kind +
                                                 "): the figures measure memory, not storage\n"
                                           : "";
        EXPECT_EQ(r.err, warning + "Could not allocate an aligned I/O buffer\n");
        EXPECT_TRUE(test_files_in(view.path()).empty());
    }
}

TEST(EmmcProgram, AnUpperLayerPathThatLeadsElsewhereIsNotTaken) {
    // An overlay names its upper layer by the path given when it was mounted.
    // Here the upper layer's filesystem (ext4) is moved away, as across a
    // switch_root, and a tmpfs is mounted where it was, with a directory of
    // that name: the path now leads to memory, but the test file still lands
    // on ext4, and nothing is to be said.
    LoopExt4 ext4(Ext4Options{});
    REQUIRE_SCRATCH(ext4);
    MountView view(ViewKind::overlay, ext4.path());
    REQUIRE_SCRATCH(view);
    TempDir moved;
    ASSERT_FALSE(moved.path().empty());
    ASSERT_EQ(mount(ext4.path().c_str(), moved.path().c_str(), nullptr, MS_MOVE, nullptr), 0)
        << strerror(errno);
    // Puts the ext4 back where its owner unmounts it, whatever happens below.
    struct MoveBack {
        const std::string& from;
        const std::string& to;
        bool decoy = false;
        ~MoveBack() {
            if (decoy)
                umount2(to.c_str(), MNT_DETACH);
            mount(from.c_str(), to.c_str(), nullptr, MS_MOVE, nullptr);
        }
    } move_back{moved.path(), ext4.path()};
    ASSERT_EQ(mount("tmpfs", ext4.path().c_str(), "tmpfs", 0, "size=64m"), 0) << strerror(errno);
    move_back.decoy = true;
    ASSERT_EQ(mkdir((ext4.path() + "/upper layer").c_str(), 0755), 0) << strerror(errno);

    ProgramResult r = run_with_faults(view.path(), "emmc.posix_memalign:ENOMEM");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Could not allocate an aligned I/O buffer\n");
}

TEST(EmmcProgram, AnOverlayNamingItsUpperLayerRelativelyIsNotJudged) {
    // The kernel keeps an overlay's upperdir= as it was given: a relative
    // path is relative to the directory the overlay was mounted from, which
    // nothing records. Such an overlay gets no warning, whatever the path
    // reaches from the program's own directory: the upper layer itself (by
    // chance), or a tmpfs that has the sizes of the real upper layer (an
    // ext4), which statfs cannot tell from it.
    struct Case {
        const char* name;
        bool upper_on_tmpfs; // else ext4, and the program runs beside a decoy
    };
    const Case cases[] = {
        {"run from where the overlay was mounted, its upper layer a tmpfs", true},
        {"run from a tmpfs of the ext4 upper layer's sizes, with a directory of that name", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchBase scratch(c.upper_on_tmpfs);
        REQUIRE_SCRATCH(scratch);
        const std::string& base = scratch.path();
        MountView view(ViewKind::relative_overlay, base);
        REQUIRE_SCRATCH(view);

        ProgramRun run =
            run_of({}, view.path(), {{"CORVALITH_FAULTS", "emmc.posix_memalign:ENOMEM"}});
        run.cwd = base;
        std::optional<TmpfsMount> decoy;
        if (!c.upper_on_tmpfs) {
            struct statvfs upper;
            ASSERT_EQ(statvfs(view.path().c_str(), &upper), 0);
            ASSERT_EQ(upper.f_frsize, 4096u);
            decoy.emplace(static_cast<uint64_t>(upper.f_blocks) * upper.f_frsize, false,
                          upper.f_files);
            REQUIRE_SCRATCH(*decoy);
            ASSERT_EQ(mkdir((decoy->path() + "/upper layer").c_str(), 0755), 0) << strerror(errno);
            struct statvfs seen;
            ASSERT_EQ(statvfs(decoy->path().c_str(), &seen), 0);
            ASSERT_EQ(seen.f_bsize, upper.f_bsize);
            ASSERT_EQ(seen.f_blocks, upper.f_blocks);
            ASSERT_EQ(seen.f_files, upper.f_files);
            run.cwd = decoy->path();
        }

        ProgramResult r = run_program(run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Could not allocate an aligned I/O buffer\n");
    }
}

// ---------------------------------------------------------------------------
// Command line and refusals before any I/O

TEST(EmmcProgram, UsageNamesTheProgramAsInvoked) {
    struct Case {
        std::vector<std::string> args;
        std::string arg0; // empty: the program path as run
    };
    const Case cases[] = {
        {{}, ""},
        {{}, "emmc-under-test"},
        {{"/tmp", "/tmp"}, "./bin/corvalith-emmc"},
        // --random names no directory, and comes only before one.
        {{"--random"}, ""},
        {{"/tmp", "--random"}, ""},
        {{"--random", "/tmp", "/tmp"}, ""},
    };
    for (const Case& c : cases) {
        ProgramRun run;
        run.argv = {program};
        run.argv.insert(run.argv.end(), c.args.begin(), c.args.end());
        run.arg0 = c.arg0;
        ProgramResult r = run_program(run);
        const std::string name = c.arg0.empty() ? program : c.arg0;
        std::string args;
        for (const std::string& a : c.args)
            args += " " + a;
        SCOPED_TRACE(name + " with arguments:" + args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, emmc_usage(name));
    }
}

TEST(EmmcProgram, MissingDirectoryGetsTheSpaceMessage) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ProgramResult r = run_emmc(dir.path() + "/not-there");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, space_message);
}

TEST(EmmcProgram, ReadOnlyMountWithRoomFailsAtCreation) {
    TmpfsMount fs(roomy, /*read_only=*/true);
    REQUIRE_SCRATCH(fs);

    ProgramResult r = run_emmc(fs.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "create direct I/O test file: Read-only file system\n");
}

TEST(EmmcProgram, RegularFileInsteadOfDirectoryFailsAtCreation) {
    TmpfsMount fs(roomy);
    REQUIRE_SCRATCH(fs);
    const std::string file = fs.path() + "/plain";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);

    ProgramResult r = run_emmc(file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "create direct I/O test file: Not a directory\n");
    EXPECT_EQ(read_file(file), std::optional<std::string>("x"));
    EXPECT_TRUE(test_files_in(fs.path()).empty());
}

// ---------------------------------------------------------------------------
// Failures along the way

TEST(EmmcProgram, DeviceFullUnderTheFilesystemEndsThePass) {
    // ext4 believes it has a gigabyte; the device under it has room for a few
    // dozen megabytes, so the first write pass meets ENOSPC from the device.
    Ext4Options options;
    options.backing_bytes = 48 * mib;
    options.journal = false;
    LoopExt4 fs(options);
    REQUIRE_SCRATCH(fs);

    ProgramResult r = run_emmc(fs.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    expect_result_lines(r.out, 0);
    // The loop driver passes a full backing store on as ENOSPC; some kernels
    // turn every failed request into EIO.
    EXPECT_TRUE(r.err == "eMMC performance test: No space left on device\n" ||
                r.err == "eMMC performance test: Input/output error\n")
        << r.err;
    EXPECT_TRUE(test_files_in(fs.path()).empty());
}

TEST(EmmcProgram, AShortTransferIsFinishedByOneMoreCall) {
    // A read of the 4 KiB read pass and a write of the 1 MiB write pass move
    // half their bytes; the rest of each is asked for once more, and the run
    // completes. The test file's name is kept so that what reached it can be
    // read: the last write pass's 512 MiB of the pattern, no more (a request
    // written whole again after its first half would make it longer).
    TmpfsMount fs(roomy);
    REQUIRE_SCRATCH(fs);

    ProgramResult r =
        run_with_faults(fs.path(), "emmc.unlink:keep,emmc.read#11:short,emmc.write#" +
                                       std::to_string(requests_4k + requests_128k + 11) + ":short");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, tmpfs_warning(fs.path()));
    expect_result_lines(r.out, 6);
    std::vector<std::string> left = test_files_in(fs.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(departure_from_pattern(fs.path() + "/" + left[0], 512 * mib), "");
}

TEST(EmmcProgram, ClosedStandardDescriptorsNeverBecomeTheTestFile) {
    // Started with one of descriptors 0, 1 and 2 closed, the program must not
    // hand it to the test file: its result lines and messages would then go
    // into the file. The fault layer keeps the file's name for reading and
    // ends the run in the first read pass, after the 4 KiB write pass has
    // filled the file with 512 MiB of the pattern and printed its line.
    for (int closed : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        TmpfsMount fs(roomy);
        REQUIRE_SCRATCH(fs);

        ProgramRun run;
        run.argv = {program, fs.path()};
        run.env["LD_PRELOAD"] = fault_layer;
        run.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        run.env["CORVALITH_FAULTS"] = "emmc.unlink:keep,emmc.read#11:EIO";
        run.closed_descriptors = {closed};
        ProgramResult r = run_program(run);

        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        if (closed != 1) {
            expect_result_lines(r.out, 1);
        }
        if (closed != 2) {
            EXPECT_EQ(r.err,
                      tmpfs_warning(fs.path()) + "eMMC performance test: Input/output error\n");
        }
        std::vector<std::string> left = test_files_in(fs.path());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(departure_from_pattern(fs.path() + "/" + left[0], 512 * mib), "");
    }
}

// ---------------------------------------------------------------------------
// The random mode (--random): 4 KiB requests at random 4 KiB-aligned offsets,
// 10 s per pass. Under the fault layer's fake clock, time moves only by the
// latency the layer gives each positional request, so that every figure of a
// line is known exactly.

TEST(EmmcRandom, ExactLinesUnderAFakeClock) {
    struct Case {
        const char* name;
        Settings settings;
        const char* write_line;
        const char* read_line;
    };
    const Case cases[] = {
        // Writes: 98 of every 100 take 0.901 ms, one 2.337 ms, one 9.365 ms:
        // 100 ms per 100, so 10,000 requests fill 10 s exactly, and the 99th
        // percentile (rank 9,900) is the last of the 2.337 ms requests. The
        // flush takes 250 ms more, within the pass's time: 10,000 in
        // 10.25 s. Reads: three of 0.4 ms and one of 1.8 ms, 10 s passed with
        // the 13,335th request, at 10.0002 s; ranks 1-10,002 are 0.4 ms.
        {"percentiles at their ranks, the flush inside the write pass",
         {{"CORVALITH_FAKE_EMMC_WRITE_LATENCY_NS", repeated(98, 901000) + ",2337000,9365000"},
          {"CORVALITH_FAKE_EMMC_READ_LATENCY_NS", "400000,400000,400000,1800000"},
          {"CORVALITH_FAULTS", "emmc.fdatasync:250ms"}},
         "4 KiB random write 976 IOPS 3.81 MiB/s, latency p50 0.901 ms p99 2.337 ms max 9.365 ms",
         "4 KiB random read 1333 IOPS 5.21 MiB/s, latency p50 0.400 ms p99 1.800 ms max 1.800 ms"},
        // Requests beyond 32-bit nanoseconds (4.29 s): 4.5 s, 1 ms, 1 ms, in
        // turn; the seventh request ends the pass at 13.504 s. Ranks 1-4 are
        // 1 ms, ranks 5-7 4.5 s.
        {"requests longer than 4.29 s",
         {{"CORVALITH_FAKE_EMMC_WRITE_LATENCY_NS", "4500000000,1000000,1000000"},
          {"CORVALITH_FAKE_EMMC_READ_LATENCY_NS", "1000000"}},
         "4 KiB random write 0.5 IOPS 0.00 MiB/s, latency p50 1.000 ms p99 4500.000 ms max "
         "4500.000 ms",
         "4 KiB random read 1000 IOPS 3.91 MiB/s, latency p50 1.000 ms p99 1.000 ms max 1.000 ms"},
        // Ranks rounded up: of 1 ms, 2 ms and 9998 ms (the pass's 10 s reached
        // with the third), p50 is rank 2 (of 1.5) and p99 rank 3 (of 2.97).
        {"percentile ranks rounded up",
         {{"CORVALITH_FAKE_EMMC_WRITE_LATENCY_NS", "1000000,2000000,9998000000"},
          {"CORVALITH_FAKE_EMMC_READ_LATENCY_NS", "1000000"}},
         "4 KiB random write 0.3 IOPS 0.00 MiB/s, latency p50 2.000 ms p99 9998.000 ms max "
         "9998.000 ms",
         "4 KiB random read 1000 IOPS 3.91 MiB/s, latency p50 1.000 ms p99 1.000 ms max 1.000 ms"},
        // Below 10 a second, IOPS keep a tenth: 8 writes of 1.25 s fill 10 s
        // (0.8); 100 reads of 100.4 ms, 10.04 s (9.96, which a tenth would
        // print as 10.0).
        {"IOPS below 10 with a tenth",
         {{"CORVALITH_FAKE_EMMC_WRITE_LATENCY_NS", "1250000000"},
          {"CORVALITH_FAKE_EMMC_READ_LATENCY_NS", "100400000"}},
         "4 KiB random write 0.8 IOPS 0.00 MiB/s, latency p50 1250.000 ms p99 1250.000 ms max "
         "1250.000 ms",
         "4 KiB random read 10 IOPS 0.04 MiB/s, latency p50 100.400 ms p99 100.400 ms max "
         "100.400 ms"},
        // A device of unbounded speed at 1 us (1.25 us) per request: a pass
        // ends when 4,194,304 latencies are kept, at 4.194304 s (5.24288 s),
        // and reports what it did until then.
        {"a pass that fills the latency table ends there",
         {{"CORVALITH_FAKE_EMMC_INSTANT", "1"},
          {"CORVALITH_FAKE_EMMC_WRITE_LATENCY_NS", "1000"},
          {"CORVALITH_FAKE_EMMC_READ_LATENCY_NS", "1250"}},
         "4 KiB random write 1000000 IOPS 3906.25 MiB/s, latency p50 0.001 ms p99 0.001 ms max "
         "0.001 ms",
         "4 KiB random read 800000 IOPS 3125.00 MiB/s, latency p50 0.001 ms p99 0.001 ms max "
         "0.001 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the space required: the random run keeps the space rule.
        TmpfsMount fs(space_required);
        REQUIRE_SCRATCH(fs);

        ProgramResult r = run_random_with_faults(fs.path(), c.settings);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, tmpfs_warning(fs.path()));
        EXPECT_EQ(r.out, random_title + "\n" + c.write_line + "\n" + c.read_line + "\n");
        EXPECT_TRUE(test_files_in(fs.path()).empty());
        EXPECT_EQ(used_bytes(fs.path()), 0u) << "the test file's blocks outlived the program";
    }
}

// The offsets of one pass's requests, in order, from the fault layer's record.
struct RecordedPasses {
    std::vector<long long> writes, reads;
};

RecordedPasses read_offsets(const std::string& path) {
    RecordedPasses passes;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return passes;
    char kind;
    long long offset;
    while (std::fscanf(f, " %c %lld", &kind, &offset) == 2)
        (kind == 'w' ? passes.writes : passes.reads).push_back(offset);
    std::fclose(f);
    return passes;
}

// Checks that each run of 131,072 requests of a pass (the last one
// possibly cut short) meets 4 KiB-aligned blocks of the 512 MiB file, none
// twice.
void expect_permutation_rounds(const std::vector<long long>& offsets, const char* pass) {
    SCOPED_TRACE(pass);
    constexpr size_t blocks = requests_4k;
    for (size_t round = 0; round * blocks < offsets.size(); ++round) {
        std::vector<bool> seen(blocks);
        size_t end = std::min(offsets.size(), (round + 1) * blocks);
        size_t repeated = 0, misplaced = 0;
        for (size_t i = round * blocks; i < end; ++i) {
            long long o = offsets[i];
            if (o < 0 || o % 4096 != 0 || o >= static_cast<long long>(blocks) * 4096) {
                ++misplaced;
                continue;
            }
            repeated += seen[o / 4096];
            seen[o / 4096] = true;
        }
        EXPECT_EQ(misplaced, 0u) << "round " << round;
        EXPECT_EQ(repeated, 0u) << "round " << round;
    }
}

TEST(EmmcRandom, EveryBlockOncePerRoundAndReadsInAnotherOrder) {
    // 50 us per write and 40 us per read: 200,000 writes and 250,000 reads,
    // so both passes use every block once and go on with a second round.
    TmpfsMount fs(roomy);
    REQUIRE_SCRATCH(fs);
    TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string log = scratch.path() + "/offsets";

    ProgramResult r =
        run_random_with_faults(fs.path(), {{"CORVALITH_FAKE_EMMC_WRITE_LATENCY_NS", "50000"},
                                           {"CORVALITH_FAKE_EMMC_READ_LATENCY_NS", "40000"},
                                           {"CORVALITH_FAKE_EMMC_OFFSETS", log}});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines_of(r.out).size(), 3u) << r.out;
    EXPECT_EQ(lines_of(r.out)[1].rfind("4 KiB random write 20000 IOPS ", 0), 0u) << r.out;
    EXPECT_EQ(lines_of(r.out)[2].rfind("4 KiB random read 25000 IOPS ", 0), 0u) << r.out;

    RecordedPasses passes = read_offsets(log);
    ASSERT_EQ(passes.writes.size(), 200000u);
    ASSERT_EQ(passes.reads.size(), 250000u);
    expect_permutation_rounds(passes.writes, "write pass");
    expect_permutation_rounds(passes.reads, "read pass");

    // Neither the read pass nor a second round retraces the first writes'
    // order, and no pass walks the file in order.
    const std::vector<long long> first(passes.writes.begin(), passes.writes.begin() + 1000);
    auto starts_with_first = [&](const std::vector<long long>& v, size_t from) {
        return std::equal(first.begin(), first.end(), v.begin() + from);
    };
    EXPECT_FALSE(starts_with_first(passes.reads, 0));
    EXPECT_FALSE(starts_with_first(passes.writes, requests_4k));
    size_t ascending = 0;
    for (size_t i = 1; i < passes.writes.size(); ++i)
        ascending += passes.writes[i] == passes.writes[i - 1] + 4096;
    EXPECT_LT(ascending, passes.writes.size() / 100);
}

TEST(EmmcRandom, AShortRequestIsFinishedWhereItLeftOff) {
    // The 101st random write and the 101st random read move half their
    // 4 KiB; the rest of each is asked for once more, at the offset where
    // the first half ended, and the run completes. On the fake clock the
    // rest takes a millisecond of its own: each pass makes 9,999 requests in
    // its 10 s, the longest 2 ms.
    TmpfsMount fs(roomy);
    REQUIRE_SCRATCH(fs);
    TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string log = scratch.path() + "/offsets";

    Settings settings = millisecond_requests;
    settings.emplace_back("CORVALITH_FAULTS", random_write(101) + ":short,emmc.read#101:short");
    settings.emplace_back("CORVALITH_FAKE_EMMC_OFFSETS", log);
    ProgramResult r = run_random_with_faults(fs.path(), settings);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, tmpfs_warning(fs.path()));
    EXPECT_EQ(r.out, random_title +
                         "\n4 KiB random write 1000 IOPS 3.91 MiB/s, latency p50 1.000 ms p99 "
                         "1.000 ms max 2.000 ms\n4 KiB random read 1000 IOPS 3.91 MiB/s, latency "
                         "p50 1.000 ms p99 1.000 ms max 2.000 ms\n");

    RecordedPasses passes = read_offsets(log);
    for (const auto& [pass, offsets] :
         {std::pair{"write pass", &passes.writes}, std::pair{"read pass", &passes.reads}}) {
        SCOPED_TRACE(pass);
        ASSERT_EQ(offsets->size(), 10000u);
        EXPECT_EQ((*offsets)[101], (*offsets)[100] + 2048);
        EXPECT_EQ((*offsets)[102] % 4096, 0);
        EXPECT_NE((*offsets)[102], (*offsets)[100]);
    }
}

} // namespace
