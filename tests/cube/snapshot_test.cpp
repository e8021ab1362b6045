// save_snapshot: file name, PPM layout, pixel order, and what each failure
// leaves behind.
#include "snapshot.h"

#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace cube;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(SaveSnapshot, WritesHeaderAndRgbBytesSkippingStridePadding) {
    TempDir dir;
    // 3 x 2 image in a canvas with stride 5: the last two words of each row are
    // padding and must not appear in the file. Top bytes are ignored.
    const uint32_t pixels[] = {
        0xFF123456, 0x00ABCDEF, 0x7F010203, 0xDEADBEEF, 0xDEADBEEF,
        0x00000000, 0x80FFFFFF, 0x00102030, 0xDEADBEEF, 0xDEADBEEF,
    };
    ASSERT_EQ(save_snapshot(dir.path().c_str(), 0, pixels, 3, 2, 5), 0);
    auto data = read_file(dir.path() + "/cube-a.ppm");
    ASSERT_TRUE(data);
    const std::string expected = std::string("P6\n3 2\n255\n") +
                                 std::string("\x12\x34\x56\xAB\xCD\xEF\x01\x02\x03", 9) +
                                 std::string("\x00\x00\x00\xFF\xFF\xFF\x10\x20\x30", 9);
    EXPECT_EQ(*data, expected);
}

TEST(SaveSnapshot, EmptyImagesGiveTheHeaderOnly) {
    TempDir dir;
    const uint32_t pixel = 0x00FFFFFF;
    struct Case {
        uint32_t width, height;
        const char* header;
    } cases[] = {{4, 0, "P6\n4 0\n255\n"}, {0, 3, "P6\n0 3\n255\n"}, {0, 0, "P6\n0 0\n255\n"}};
    for (const auto& c : cases) {
        ASSERT_EQ(save_snapshot(dir.path().c_str(), 2, &pixel, c.width, c.height, 1), 0);
        EXPECT_EQ(read_file(dir.path() + "/cube-c.ppm"), std::string(c.header));
    }
}

TEST(SaveSnapshot, IndexPicksTheLetterAndOverwrites) {
    TempDir dir;
    const std::string path = dir.path() + "/cube-b.ppm";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(std::string(1000, 'x').c_str(), f);
    std::fclose(f);

    const uint32_t pixel = 0x00010203;
    ASSERT_EQ(save_snapshot(dir.path().c_str(), 1, &pixel, 1, 1, 1), 0);
    EXPECT_EQ(read_file(path), std::string("P6\n1 1\n255\n\x01\x02\x03", 14));
    EXPECT_FALSE(exists(dir.path() + "/cube-a.ppm"));
}

TEST(SaveSnapshot, DirectoryIsUsedUnchanged) {
    TempDir dir;
    const uint32_t pixel = 0;
    const std::string slashed = dir.path() + "/";
    ASSERT_EQ(save_snapshot(slashed.c_str(), 0, &pixel, 1, 1, 1), 0);
    EXPECT_TRUE(exists(dir.path() + "/cube-a.ppm"));
}

TEST(SaveSnapshot, NameLengthBoundary) {
    TempDir dir;
    const uint32_t pixel = 0x00445566;
    // 4084 + "/cube-a.ppm" is 4095 characters: written.
    const std::string fits = make_directory_of_length(dir.path(), 4084);
    ASSERT_EQ(fits.size(), 4084u);
    ASSERT_EQ(save_snapshot(fits.c_str(), 0, &pixel, 1, 1, 1), 0);
    EXPECT_EQ(read_file(fits + "/cube-a.ppm"), std::string("P6\n1 1\n255\nDUf", 14));

    // One character more is refused before anything is opened.
    const std::string too_long = make_directory_of_length(dir.path(), 4085);
    ASSERT_EQ(too_long.size(), 4085u);
    errno = 0;
    EXPECT_EQ(save_snapshot(too_long.c_str(), 0, &pixel, 1, 1, 1), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(SaveSnapshot, OpenFailureKeepsErrnoAndCreatesNothing) {
    TempDir dir;
    const uint32_t pixel = 0;
    const std::string missing = dir.path() + "/missing";
    errno = 0;
    EXPECT_EQ(save_snapshot(missing.c_str(), 0, &pixel, 1, 1, 1), -1);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(mkdir((dir.path() + "/cube-a.ppm").c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(save_snapshot(dir.path().c_str(), 0, &pixel, 1, 1, 1), -1);
    EXPECT_EQ(errno, EISDIR);
}

// Runs save_snapshot in a child whose file-size limit is `limit` bytes, so a
// write fails with EFBIG part way; returns the child's errno (0 on success).
int snapshot_under_size_limit(const std::string& dir, rlim_t limit, uint32_t width,
                              uint32_t height) {
    pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        std::vector<uint32_t> pixels(size_t{width} * height, 0x00808080);
        errno = 0;
        int r = save_snapshot(dir.c_str(), 0, pixels.data(), width, height, width);
        _exit(r == 0 ? 0 : (errno ? errno : 255));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SaveSnapshot, ShortWritesFailWithTheWriteErrorAndKeepWhatWasWritten) {
    TempDir dir;
    const std::string path = dir.path() + "/cube-a.ppm";
    // A row write that reaches the disk limit: the rows before it stay.
    EXPECT_EQ(snapshot_under_size_limit(dir.path(), 100000, 960, 540), EFBIG);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    EXPECT_LE(st.st_size, 100000);
    EXPECT_EQ(read_file(path)->substr(0, 15), "P6\n960 540\n255\n");

    // A small image that sits in the stdio buffer until fclose: the close fails.
    EXPECT_EQ(snapshot_under_size_limit(dir.path(), 10, 4, 4), EFBIG);
    EXPECT_LE(read_file(path)->size(), 10u);
}

} // namespace
