// corvalith-cube run as a program: usage errors, the headless run and its
// failures. The interactive mode has its own program test.
#include "golden.h"
#include "run_program.h"
#include "usage_texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string cube = CORVALITH_CUBE_PATH;

const std::string usage = CORVALITH_CUBE_USAGE;

constexpr size_t frame_file_size = 15 + 960 * 540 * 3;

// The checksum of the pixels of a 960 x 540 PPM file, taken the way the
// renderer's golden frames are (tests/support/golden.h): each pixel as its
// XRGB8888 word, low byte first, the unused top byte 0.
uint64_t frame_checksum(const std::string& ppm) {
    Fnv1a64 h;
    for (size_t i = 15; i + 2 < ppm.size(); i += 3) {
        h.add(static_cast<uint8_t>(ppm[i + 2]));
        h.add(static_cast<uint8_t>(ppm[i + 1]));
        h.add(static_cast<uint8_t>(ppm[i]));
        h.add(0);
    }
    return h.hash;
}

std::string describe(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args)
        s += " [" + a + "]";
    return s;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The target of /proc/PID/fd/FD, or an empty string.
std::string descriptor_target(const std::string& pid, int fd) {
    char target[4096];
    const std::string link = "/proc/" + pid + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Finds another process that holds path open among its first 64 descriptors;
// sets pid and fd and returns true.
bool find_holder(const std::string& path, std::string& pid, int& fd) {
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    const std::string self = std::to_string(getpid());
    bool found = false;
    while (dirent* e = readdir(proc)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
            name == self)
            continue;
        for (int candidate = 0; candidate < 64 && !found; ++candidate) {
            if (descriptor_target(name, candidate) == path) {
                pid = name;
                fd = candidate;
                found = true;
            }
        }
        if (found)
            break;
    }
    closedir(proc);
    return found;
}

TEST(CubeProgram, UsageErrorsPrintTheUsageAndExit2) {
    ASSERT_EQ(usage.size(), 131u);
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"--seconds", "0"},
        {"--seconds", "86401"},
        {"--seconds", "12abc"},
        {"--seconds", ""},
        {"--seconds", "-3"},
        {"--seconds", "-18446744073709551615"},
        {"--seconds"},
        {"--snapshots"},
        {"--headless"},
        {"--headless", "--snapshots"},
        {"--headless", "--mute", "x"},
        {"--mute", "--headless", "--snapshots", dir.path()},
        {"--headless", "--snapshots", dir.path(), "--mute"},
        {"--fullscreen"},
    };
    for (const auto& args : cases) {
        ProgramResult r = run_program(cube, args);
        EXPECT_EQ(r.status, 2) << describe(args);
        EXPECT_EQ(r.err, usage) << describe(args);
        EXPECT_EQ(r.out, "") << describe(args);
    }
    // Nothing was written anywhere, not even by the lines naming a directory.
    EXPECT_FALSE(exists(dir.path() + "/cube-a.ppm"));
}

TEST(CubeProgram, HeadlessRunWritesThreeFrames) {
    TempDir dir;
    ProgramResult r = run_program(cube, {"--headless", "--snapshots", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Snapshot " + dir.path() + "/cube-a.ppm\n" + "Snapshot " + dir.path() +
                         "/cube-b.ppm\n" + "Snapshot " + dir.path() + "/cube-c.ppm\n" +
                         "Rendered three 960x540 cube frames in memory\n");
    std::string previous;
    for (const GoldenSnapshot& golden : golden_headless_frames) {
        const char letter = golden.letter;
        auto data = read_file(dir.path() + "/cube-" + letter + ".ppm");
        ASSERT_TRUE(data) << letter;
        EXPECT_EQ(data->size(), frame_file_size) << letter;
        EXPECT_EQ(data->substr(0, 15), "P6\n960 540\n255\n") << letter;
        EXPECT_NE(*data, previous) << "frame " << letter << " repeats the one before";
        // The cube at the frame's own time, on the background, with nothing
        // left of the frame before.
        EXPECT_EQ(frame_checksum(*data), golden.checksum)
            << std::hex << "frame " << letter << ": 0x" << frame_checksum(*data);
        previous = *data;
    }
}

TEST(CubeProgram, HeadlessFramesAreAllSavedWhenNobodyReadsTheOutput) {
    // Standard output is written once, at exit: a reader that has gone away
    // costs the "Snapshot" lines, not the frames.
    TempDir dir;
    ProgramRun run;
    run.argv = {cube, "--headless", "--snapshots", dir.path()};
    run.stdout_reader_gone = true;
    ProgramResult r = run_program(run);
    for (const GoldenSnapshot& golden : golden_headless_frames) {
        auto data = read_file(dir.path() + "/cube-" + golden.letter + ".ppm");
        ASSERT_TRUE(data) << golden.letter;
        EXPECT_EQ(data->size(), frame_file_size) << golden.letter;
        EXPECT_EQ(frame_checksum(*data), golden.checksum) << golden.letter;
    }
    EXPECT_EQ(r.signal, SIGPIPE) << "status " << r.status;
    EXPECT_EQ(r.err, "");
}

TEST(CubeProgram, HeadlessLinesThatCannotBeWrittenFailTheRun) {
    // The frames are saved; the lines naming them are lost, and that is a
    // failure of the run, reported after them.
    TempDir dir;
    ProgramRun run;
    run.argv = {cube, "--headless", "--snapshots", dir.path()};
    run.stdout_path = "/dev/full"; // every write fails for want of space
    ProgramResult r = run_program(run);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("write standard output: ") + std::strerror(ENOSPC) + "\n");
    for (const GoldenSnapshot& golden : golden_headless_frames) {
        auto data = read_file(dir.path() + "/cube-" + golden.letter + ".ppm");
        ASSERT_TRUE(data) << golden.letter;
        EXPECT_EQ(frame_checksum(*data), golden.checksum) << golden.letter;
    }
}

TEST(CubeProgram, SnapshotFilesNeverTakeAClosedStandardDescriptor) {
    // Started with one of descriptors 0, 1 and 2 closed, the program must not
    // hand it to a file it writes, where its output would then land. The first
    // snapshot is a named pipe, so that the program waits, holding it open,
    // while the test looks at its descriptors.
    for (int closed : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        TempDir dir;
        const std::string fifo = dir.path() + "/cube-a.ppm";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        // Open for reading first (without waiting for a writer), so that the
        // program's open succeeds at once.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0) << std::strerror(errno);

        ProgramRun run;
        run.argv = {cube, "--headless", "--snapshots", dir.path()};
        run.closed_descriptors = {closed};
        ProgramResult r;
        std::thread program([&] { r = run_program(run); });

        // The program has the pipe open once data arrives; it then blocks on
        // the full pipe until the test reads.
        pollfd readable{reader, POLLIN, 0};
        const bool data = poll(&readable, 1, 600000) == 1;
        std::string pid;
        int fd = -1;
        const bool held = data && find_holder(fifo, pid, fd);
        const std::string on_closed = held ? descriptor_target(pid, closed) : "";

        // Read the frame to the end, letting the program finish.
        std::string frame;
        fcntl(reader, F_SETFL, 0);
        char buf[65536];
        for (;;) {
            const ssize_t got = read(reader, buf, sizeof buf);
            if (got > 0)
                frame.append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                break;
        }
        close(reader);
        program.join();

        ASSERT_TRUE(data) << "the program never wrote into the pipe";
        ASSERT_TRUE(held) << "no process holds the pipe";
        EXPECT_GT(fd, 2) << "the snapshot file took descriptor " << fd;
        EXPECT_EQ(on_closed, "/dev/null");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(frame.size(), frame_file_size);
        EXPECT_EQ(frame_checksum(frame), golden_headless_frames[0].checksum);
        if (closed != 1) {
            EXPECT_EQ(r.out, "Snapshot " + fifo + "\n" + "Snapshot " + dir.path() +
                                 "/cube-b.ppm\n" + "Snapshot " + dir.path() + "/cube-c.ppm\n" +
                                 "Rendered three 960x540 cube frames in memory\n");
        }
        if (closed != 2) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(CubeProgram, HeadlessRunIsRepeatable) {
    TempDir one, two;
    ASSERT_EQ(run_program(cube, {"--headless", "--snapshots", one.path()}).status, 0);
    ASSERT_EQ(run_program(cube, {"--headless", "--snapshots", two.path() + "/"}).status, 0);
    for (char letter : {'a', 'b', 'c'}) {
        const std::string name = std::string("/cube-") + letter + ".ppm";
        EXPECT_EQ(read_file(one.path() + name), read_file(two.path() + name)) << letter;
    }
}

TEST(CubeProgram, HeadlessIntoMissingDirectoryFails) {
    // A directory that does not exist, and the empty name, which names no
    // directory and must not turn into "/" by the slash after it. The run
    // writes through a layer that refuses and logs every file created outside
    // the test's directory, so a run that tries writes nothing there.
    TempDir dir;
    const std::string missing = dir.path() + "/missing";
    for (const std::string& directory : {missing, std::string()}) {
        SCOPED_TRACE("directory \"" + directory + "\"");
        const std::string refused = dir.path() + "/refused";
        ProgramRun run;
        run.argv = {cube, "--headless", "--snapshots", directory};
        run.cwd = dir.path();
        run.env["LD_PRELOAD"] = CORVALITH_WRITE_GUARD;
        run.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        run.env["CORVALITH_WRITE_GUARD_DIR"] = dir.path();
        run.env["CORVALITH_WRITE_GUARD_LOG"] = refused;
        ProgramResult r = run_program(run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("save headless snapshot: ") + std::strerror(ENOENT) + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(missing));
        EXPECT_EQ(read_file(refused).value_or(""), "") << "files created elsewhere";
        EXPECT_FALSE(exists(dir.path() + "/cube-a.ppm"));
    }
}

TEST(CubeProgram, HeadlessFailureKeepsEarlierSnapshots) {
    TempDir dir;
    // cube-b.ppm cannot be opened for writing: the first frame stays on disk.
    ASSERT_EQ(mkdir((dir.path() + "/cube-b.ppm").c_str(), 0755), 0);
    ProgramResult r = run_program(cube, {"--headless", "--snapshots", dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("save headless snapshot: ") + std::strerror(EISDIR) + "\n");
    EXPECT_EQ(r.out, "Snapshot " + dir.path() + "/cube-a.ppm\n");
    auto first = read_file(dir.path() + "/cube-a.ppm");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), frame_file_size);
    EXPECT_FALSE(exists(dir.path() + "/cube-c.ppm"));
}

TEST(CubeProgram, HeadlessDirectoryNameLengthBoundary) {
    TempDir dir;
    const std::string fits = make_directory_of_length(dir.path(), 4084);
    ASSERT_EQ(fits.size(), 4084u);
    ProgramResult ok = run_program(cube, {"--headless", "--snapshots", fits});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(exists(fits + "/cube-c.ppm"));

    const std::string too_long = make_directory_of_length(dir.path(), 4085);
    ASSERT_EQ(too_long.size(), 4085u);
    ProgramResult refused = run_program(cube, {"--headless", "--snapshots", too_long});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              std::string("save headless snapshot: ") + std::strerror(ENAMETOOLONG) + "\n");
    EXPECT_EQ(refused.out, "");
}

} // namespace
