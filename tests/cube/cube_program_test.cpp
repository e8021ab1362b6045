// corvalith-cube run as a program: usage errors, the headless run and its
// failures. The interactive mode has its own program test.
#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string cube = CORVALITH_CUBE_PATH;

const std::string usage =
    "Usage: corvalith-cube [--mute] [--seconds 1..86400] [--snapshots DIRECTORY]\n"
    "       corvalith-cube --headless --snapshots DIRECTORY\n";

constexpr size_t frame_file_size = 15 + 960 * 540 * 3;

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
    for (char letter : {'a', 'b', 'c'}) {
        auto data = read_file(dir.path() + "/cube-" + letter + ".ppm");
        ASSERT_TRUE(data) << letter;
        EXPECT_EQ(data->size(), frame_file_size) << letter;
        EXPECT_EQ(data->substr(0, 15), "P6\n960 540\n255\n") << letter;
        EXPECT_NE(*data, previous) << "frame " << letter << " repeats the one before";
        previous = *data;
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
    TempDir dir;
    const std::string missing = dir.path() + "/missing";
    ProgramResult r = run_program(cube, {"--headless", "--snapshots", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("save headless snapshot: ") + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(missing));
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
