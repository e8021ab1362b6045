// corvalith-io framebuffer, run as a program against a fake framebuffer
// device (tests/fakedev/io): the screen information is set per test, the
// memory is a file this test reads before, while and after the bars are held.

#include "run_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const std::string program = CORVALITH_IO_PROGRAM;
const std::string fake_layer = CORVALITH_FAKEDEV_IO;
const std::string unsupported = "Unsupported or unsafe framebuffer geometry/pixel format\n";

// Slack for a loaded machine and for emulation on top of what the program
// promises about time.
constexpr double slack_s = 3.0;

enum class Format { rgb565, xrgb8888, argb8888, rgb888, argb1555, argb8888_wide_alpha };

fb_bitfield field(uint32_t offset, uint32_t length) {
    return fb_bitfield{offset, length, 0};
}

struct Mode {
    fb_fix_screeninfo fix;
    fb_var_screeninfo var;
};

// A packed true-colour mode; the visible area at the origin of a virtual
// screen of the same size, rows without padding, memory just large enough.
Mode make_mode(uint32_t xres, uint32_t yres, Format format) {
    Mode m;
    std::memset(&m, 0, sizeof m);
    m.fix.type = FB_TYPE_PACKED_PIXELS;
    m.fix.visual = FB_VISUAL_TRUECOLOR;
    m.var.xres = m.var.xres_virtual = xres;
    m.var.yres = m.var.yres_virtual = yres;
    switch (format) {
    case Format::rgb565:
        m.var.bits_per_pixel = 16;
        m.var.red = field(11, 5), m.var.green = field(5, 6), m.var.blue = field(0, 5);
        break;
    case Format::argb1555:
        m.var.bits_per_pixel = 16;
        m.var.red = field(10, 5), m.var.green = field(5, 5), m.var.blue = field(0, 5);
        m.var.transp = field(15, 1);
        break;
    case Format::rgb888:
        m.var.bits_per_pixel = 24;
        m.var.red = field(16, 8), m.var.green = field(8, 8), m.var.blue = field(0, 8);
        break;
    case Format::xrgb8888:
    case Format::argb8888:
    case Format::argb8888_wide_alpha:
        m.var.bits_per_pixel = 32;
        m.var.red = field(16, 8), m.var.green = field(8, 8), m.var.blue = field(0, 8);
        if (format == Format::argb8888)
            m.var.transp = field(24, 8);
        if (format == Format::argb8888_wide_alpha)
            m.var.transp = field(23, 9); // wider than 8 bits: contributes nothing
        break;
    }
    m.fix.line_length = xres * (m.var.bits_per_pixel / 8);
    m.fix.smem_len = m.fix.line_length * yres;
    return m;
}

uint64_t pixel_bytes(const Mode& m) {
    return m.var.bits_per_pixel / 8;
}

// Where the framebuffer memory starts in the fake's memory file, which begins
// at the page holding smem_start. The tests' smem_start values have bits 12
// to 15 clear, so this holds for pages of 4, 16 and 64 KiB alike.
uint64_t lead_of(const Mode& m) {
    return m.fix.smem_start % 4096;
}

// Byte offset of visible pixel (x, y) in the memory file.
uint64_t pixel_offset(const Mode& m, uint64_t x, uint64_t y) {
    return lead_of(m) + (uint64_t{m.var.yoffset} + y) * m.fix.line_length +
           (uint64_t{m.var.xoffset} + x) * pixel_bytes(m);
}

bool in_visible_area(const Mode& m, uint64_t offset) {
    const uint64_t b = pixel_bytes(m);
    const uint64_t origin = pixel_offset(m, 0, 0);
    if (offset < origin)
        return false;
    const uint64_t y = (offset - origin) / m.fix.line_length;
    const uint64_t in_row = (offset - origin) % m.fix.line_length;
    return y < m.var.yres && in_row < uint64_t{m.var.xres} * b;
}

// Bytes the fake memory starts with: a pattern that no bar colour follows.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 0x9E3779B9u;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The fake framebuffer of one test: device path, screen information, memory
// file and call log in a temporary directory.
class FakeFramebuffer {
  public:
    explicit FakeFramebuffer(const Mode& mode, uint64_t memory_size = 0) : mode_(mode) {
        device = dir_.path() + "/fb0";
        memory_path_ = dir_.path() + "/memory";
        info_path_ = dir_.path() + "/info";
        log_path_ = dir_.path() + "/log";
        write_whole(info_path_,
                    std::string(reinterpret_cast<const char*>(&mode_.fix), sizeof mode_.fix) +
                        std::string(reinterpret_cast<const char*>(&mode_.var), sizeof mode_.var));
        before = pattern(memory_size ? memory_size : lead_of(mode_) + mode_.fix.smem_len);
        write_whole(memory_path_, before);
    }

    std::map<std::string, std::string> env() const {
        return {{"LD_PRELOAD", fake_layer},
                // The sanitizer runtime of the debug build would refuse to come
                // second, and must let the fake catch its own write faults.
                {"ASAN_OPTIONS", "verify_asan_link_order=0:allow_user_segv_handler=1"},
                {"CORVALITH_FAKE_FB_DEVICE", device},
                {"CORVALITH_FAKE_FB_MEMORY", memory_path_},
                {"CORVALITH_FAKE_FB_INFO", info_path_},
                {"CORVALITH_FAKE_LOG", log_path_}};
    }

    ProgramRun setup(std::map<std::string, std::string> extra = {}) const {
        ProgramRun s;
        s.argv = {program, "framebuffer", device};
        for (auto& [k, v] : env())
            s.env[k] = v;
        for (auto& [k, v] : extra)
            s.env[k] = v;
        return s;
    }

    std::string memory() const { return read_file(memory_path_).value_or("<unreadable>"); }
    std::string log() const { return read_file(log_path_).value_or(""); }
    const Mode& mode() const { return mode_; }

    std::string banner() const {
        return "Kavrilon | " + device + ": " + std::to_string(mode_.var.xres) + "x" +
               std::to_string(mode_.var.yres) + ", " + std::to_string(mode_.var.bits_per_pixel) +
               " bpp. Eight color bars for 3 seconds, then restore.\n";
    }

    // The log of a run that mapped the memory and released everything. The
    // mapping reaches from the start of the page holding smem_start to the
    // end of the memory.
    std::string complete_log() const {
        const std::string length = std::to_string(lead_of(mode_) + mode_.fix.smem_len);
        return "fb open flags=0x2\nfb ioctl 0x4602\nfb ioctl 0x4600\nfb mmap length=" + length +
               " offset=0 prot=3 flags=1\nfb munmap length=" + length + "\nfb close\n";
    }

    std::string device;
    std::string before;

  private:
    static void write_whole(const std::string& path, const std::string& bytes) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    TempDir dir_;
    Mode mode_;
    std::string memory_path_, info_path_, log_path_;
};

// First byte offset at which two memories differ, or -1.
long first_difference(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return static_cast<long>(std::min(a.size(), b.size()));
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return static_cast<long>(i);
    return -1;
}

// Offset of the first byte outside the visible area that changed, or -1.
long changed_outside(const FakeFramebuffer& fb, const std::string& now) {
    for (size_t i = 0; i < now.size() && i < fb.before.size(); ++i)
        if (now[i] != fb.before[i] && !in_visible_area(fb.mode(), i))
            return static_cast<long>(i);
    return now.size() == fb.before.size() ? -1 : static_cast<long>(now.size());
}

// The bytes of visible pixel (x, y).
std::string pixel_at(const Mode& m, const std::string& memory, uint64_t x, uint64_t y) {
    return memory.substr(pixel_offset(m, x, y), pixel_bytes(m));
}

// Value of a white pixel: every bit of the three colour fields.
uint32_t white_of(const Mode& m) {
    uint32_t v = 0;
    for (const fb_bitfield& f : {m.var.red, m.var.green, m.var.blue})
        v |= ((1u << f.length) - 1) << f.offset;
    return v;
}

std::string le_bytes(uint32_t v, uint64_t n) {
    std::string s;
    for (uint64_t i = 0; i < n; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Runs the program, waits for the banner (the bars are then held), hands the
// memory to `look`, then ends the hold with SIGINT and checks the restore.
template <typename Look> void look_while_held(FakeFramebuffer& fb, Look look) {
    Child child(fb.setup());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for_output(fb.banner())) << child.err;
    look(fb.memory());
    child.send(SIGINT);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, fb.banner());
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(first_difference(fb.memory(), fb.before), -1) << "the picture was not restored";
    EXPECT_EQ(fb.log(), fb.complete_log());
}

// ---------------------------------------------------------------------------
// Pixel values of the bars

struct PixelCase {
    const char* name;
    Format format;
    std::vector<uint32_t> bars; // value of each bar's pixels
};

void PrintTo(const PixelCase& c, std::ostream* os) {
    *os << c.name;
}

class BarPixels : public testing::TestWithParam<PixelCase> {};

TEST_P(BarPixels, EveryVisiblePixelHoldsItsBarsValue) {
    const PixelCase& c = GetParam();
    // 16 columns: two per bar.
    FakeFramebuffer fb(make_mode(16, 3, c.format));
    const Mode& m = fb.mode();
    look_while_held(fb, [&](const std::string& memory) {
        for (uint64_t y = 0; y < m.var.yres; ++y)
            for (uint64_t x = 0; x < m.var.xres; ++x)
                ASSERT_EQ(pixel_at(m, memory, x, y), le_bytes(c.bars[x / 2], pixel_bytes(m)))
                    << "pixel " << x << "," << y;
    });
}

const uint32_t xrgb_bars[] = {0xFFFFFF, 0xFFDC00, 0x00DCDC, 0x00C846,
                              0xDC00BE, 0xDC2323, 0x1946DC, 0x000000};

std::vector<uint32_t> with_top(uint32_t top) {
    std::vector<uint32_t> v;
    for (uint32_t b : xrgb_bars)
        v.push_back(b | top);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BarPixels,
    testing::Values(PixelCase{"RGB565",
                              Format::rgb565,
                              {0xFFFF, 0xFEC0, 0x06DB, 0x0629, 0xD817, 0xD924, 0x1A3B, 0x0000}},
                    PixelCase{"XRGB8888", Format::xrgb8888, with_top(0)},
                    PixelCase{"ARGB8888", Format::argb8888, with_top(0xFF000000)},
                    PixelCase{"RGB888", Format::rgb888, with_top(0)},
                    // A one-bit alpha field is set too; 5-bit colour fields round to nearest.
                    PixelCase{"ARGB1555",
                              Format::argb1555,
                              {0xFFFF, 0xFF60, 0x837B, 0x8309, 0xEC17, 0xEC84, 0x8D3B, 0x8000}},
                    PixelCase{"AlphaFieldWiderThan8BitsIsLeftClear", Format::argb8888_wide_alpha,
                              with_top(0)}),
    [](const testing::TestParamInfo<PixelCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Bar widths

struct WidthCase {
    uint32_t xres;
    std::vector<std::pair<int, int>> runs; // (bar, columns) left to right
};

void PrintTo(const WidthCase& c, std::ostream* os) {
    *os << c.xres;
}

class BarWidths : public testing::TestWithParam<WidthCase> {};

TEST_P(BarWidths, EveryColumnBelongsToOneBarInOrder) {
    const WidthCase& c = GetParam();
    FakeFramebuffer fb(make_mode(c.xres, 2, Format::xrgb8888));
    const Mode& m = fb.mode();
    look_while_held(fb, [&](const std::string& memory) {
        for (uint64_t y = 0; y < m.var.yres; ++y) {
            std::vector<std::pair<int, int>> runs;
            for (uint64_t x = 0; x < m.var.xres; ++x) {
                int bar = -1;
                for (int b = 0; b < 8; ++b)
                    if (pixel_at(m, memory, x, y) == le_bytes(xrgb_bars[b], 4))
                        bar = b;
                ASSERT_NE(bar, -1) << "pixel " << x << "," << y << " is no bar colour";
                if (!runs.empty() && runs.back().first == bar)
                    ++runs.back().second;
                else
                    runs.emplace_back(bar, 1);
            }
            EXPECT_EQ(runs, c.runs) << "row " << y;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Widths, BarWidths,
    testing::Values(
        WidthCase{1920,
                  {{0, 240}, {1, 240}, {2, 240}, {3, 240}, {4, 240}, {5, 240}, {6, 240}, {7, 240}}},
        WidthCase{1366,
                  {{0, 171}, {1, 171}, {2, 171}, {3, 170}, {4, 171}, {5, 171}, {6, 171}, {7, 170}}},
        WidthCase{5, {{0, 1}, {1, 1}, {3, 1}, {4, 1}, {6, 1}}}, WidthCase{1, {{0, 1}}}),
    [](const testing::TestParamInfo<WidthCase>& i) { return std::to_string(i.param.xres); });

// ---------------------------------------------------------------------------
// Only the visible area is written, and it is restored

struct AreaCase {
    const char* name;
    Mode mode;
    uint64_t memory_size; // file size; 0: smem_len
};

void PrintTo(const AreaCase& c, std::ostream* os) {
    *os << c.name;
}

Mode panned_second_page() {
    Mode m = make_mode(24, 6, Format::xrgb8888);
    m.var.yres_virtual = 12;
    m.var.yoffset = 6;
    m.fix.smem_len = m.fix.line_length * 12;
    return m;
}

// The memory starts inside its first page (a carve-out not aligned to a
// page): the picture starts that far into the mapping.
Mode starting_inside_page(unsigned long smem_start) {
    Mode m = make_mode(24, 6, Format::xrgb8888);
    m.fix.smem_start = smem_start;
    return m;
}

Mode offsets_and_padded_lines(Format format) {
    Mode m = make_mode(10, 4, format);
    const uint32_t b = m.var.bits_per_pixel / 8;
    m.var.xres_virtual = 20;
    m.var.yres_virtual = 9;
    m.var.xoffset = 3;
    m.var.yoffset = 2;
    m.fix.line_length = 20 * b + 7; // padding after each line, odd for 24 bpp
    m.fix.smem_len = m.fix.line_length * 9 + 50;
    return m;
}

class VisibleArea : public testing::TestWithParam<AreaCase> {};

TEST_P(VisibleArea, BarsOnlyThereAndThePictureComesBack) {
    const AreaCase& c = GetParam();
    FakeFramebuffer fb(c.mode, c.memory_size);
    const Mode& m = fb.mode();
    look_while_held(fb, [&](const std::string& memory) {
        EXPECT_EQ(changed_outside(fb, memory), -1) << "a byte outside the visible area changed";
        // Every visible pixel holds a bar: the first column white, the last black.
        for (uint64_t y = 0; y < m.var.yres; ++y) {
            EXPECT_EQ(pixel_at(m, memory, 0, y), le_bytes(white_of(m), pixel_bytes(m)));
            EXPECT_EQ(pixel_at(m, memory, m.var.xres - 1, y), le_bytes(0, pixel_bytes(m)));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, VisibleArea,
    testing::Values(
        AreaCase{"PannedSecondPage", panned_second_page(), 0},
        AreaCase{"OffsetsAndPaddedLines32", offsets_and_padded_lines(Format::xrgb8888), 0},
        AreaCase{"OffsetsAndPaddedLines24", offsets_and_padded_lines(Format::rgb888), 0},
        AreaCase{"OffsetsAndPaddedLines16", offsets_and_padded_lines(Format::rgb565), 0},
        // The file behind the memory is longer than smem_len: the
        // rest is no business of the program.
        AreaCase{"MemoryLongerThanReported", make_mode(8, 2, Format::xrgb8888), 4096},
        AreaCase{"MemoryStartsInsideItsPage", starting_inside_page(0x3F000100), 0},
        // 3840 + 576 bytes: the memory runs on into the next page.
        AreaCase{"MemoryStartsLateInItsPage", starting_inside_page(0x3F000F00), 0}),
    [](const testing::TestParamInfo<AreaCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A whole run

TEST(Framebuffer, FullHoldThenRestoreAndStatus0) {
    FakeFramebuffer fb(make_mode(32, 8, Format::rgb565));
    Child child(fb.setup());
    ASSERT_TRUE(child.wait_for_output(fb.banner())) << child.err;
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, fb.banner());
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(first_difference(fb.memory(), fb.before), -1);
    EXPECT_EQ(fb.log(), fb.complete_log());
    // The hold is 30 sleeps of 100 ms after the banner, which came after the start.
    EXPECT_GE(child.ended_at - child.started_at, 3.0);
    EXPECT_LE(child.ended_at - child.output_at, 3.0 + slack_s);
}

// ---------------------------------------------------------------------------
// The acceptance test

struct RejectCase {
    const char* name;
    Mode mode;
};

void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

Mode changed(Mode m, void (*change)(Mode&)) {
    change(m);
    return m;
}

const Mode base = make_mode(64, 4, Format::xrgb8888);

std::vector<RejectCase> reject_cases() {
    return {
        {"Planes", changed(base, [](Mode& m) { m.fix.type = FB_TYPE_PLANES; })},
        {"PseudoColour", changed(base, [](Mode& m) { m.fix.visual = FB_VISUAL_PSEUDOCOLOR; })},
        {"DirectColour", changed(base, [](Mode& m) { m.fix.visual = FB_VISUAL_DIRECTCOLOR; })},
        {"Bpp8", changed(base,
                         [](Mode& m) {
                             m.var.bits_per_pixel = 8;
                             m.var.red = field(5, 3), m.var.green = field(2, 3),
                             m.var.blue = field(0, 2);
                         })},
        {"Bpp15", changed(base, [](Mode& m) { m.var.bits_per_pixel = 15; })},
        {"Bpp0", changed(base, [](Mode& m) { m.var.bits_per_pixel = 0; })},
        {"XresZero", changed(base, [](Mode& m) { m.var.xres = 0; })},
        {"YresZero", changed(base, [](Mode& m) { m.var.yres = 0; })},
        {"LineShorterThanRow", changed(base, [](Mode& m) { m.fix.line_length -= 1; })},
        {"XoffsetPushesRowPastLine", changed(base, [](Mode& m) { m.var.xoffset = 1; })},
        {"MemoryOneByteShort", changed(base, [](Mode& m) { m.fix.smem_len -= 1; })},
        {"YoffsetPastMemory", changed(base, [](Mode& m) { m.var.yoffset = 1; })},
        // The end of the visible area wraps 64-bit arithmetic to a few bytes:
        // (2^32 + 1) lines of 2^32 - 1 bytes is 2^64 - 1.
        {"VisibleEndWrapsAround", changed(base,
                                          [](Mode& m) {
                                              m.var.yres = 3;
                                              m.var.yoffset = 0xFFFFFFFF;
                                              m.fix.line_length = 0xFFFFFFFF;
                                          })},
        {"UHD32BitsOver16MiB", changed(base,
                                       [](Mode& m) {
                                           m.var.xres = 3840, m.var.yres = 2160;
                                           m.fix.line_length = 3840 * 4,
                                           m.fix.smem_len = 3840 * 4 * 2160;
                                       })},
        // One row past the 16 MiB that the copy of the visible area may take.
        {"OneRowOver16MiB", make_mode(2048, 2049, Format::xrgb8888)},
        {"RedLength0", changed(base, [](Mode& m) { m.var.red.length = 0; })},
        {"GreenLength9", changed(base, [](Mode& m) { m.var.green = field(8, 9); })},
        {"BlueLength9", changed(base, [](Mode& m) { m.var.blue = field(0, 9); })},
        {"RedMsbRight", changed(base, [](Mode& m) { m.var.red.msb_right = 1; })},
        {"GreenMsbRight", changed(base, [](Mode& m) { m.var.green.msb_right = 1; })},
        {"BlueMsbRight", changed(base, [](Mode& m) { m.var.blue.msb_right = 1; })},
        {"RedPastPixel", changed(base, [](Mode& m) { m.var.red.offset = 25; })},
        {"BluePastPixel16",
         changed(make_mode(64, 4, Format::rgb565), [](Mode& m) { m.var.blue.offset = 12; })},
        // offset + length is 2^32 + 4: a 32-bit sum would wrap to 4 and pass.
        {"RedEndWrapsAround", changed(base, [](Mode& m) { m.var.red = field(0xFFFFFFFC, 8); })},
        {"GreenEndWrapsAround", changed(make_mode(64, 4, Format::rgb565),
                                        [](Mode& m) { m.var.green = field(0xFFFFFFF9, 8); })},
    };
}

class Rejected : public testing::TestWithParam<RejectCase> {};

TEST_P(Rejected, UnsupportedMessageStatus1NothingMapped) {
    FakeFramebuffer fb(GetParam().mode, 4096);
    Child child(fb.setup());
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, unsupported);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(first_difference(fb.memory(), fb.before), -1);
    EXPECT_EQ(fb.log(), "fb open flags=0x2\nfb ioctl 0x4602\nfb ioctl 0x4600\nfb close\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, Rejected, testing::ValuesIn(reject_cases()),
                         [](const testing::TestParamInfo<RejectCase>& i) {
                             return std::string(i.param.name);
                         });

class Accepted : public testing::TestWithParam<RejectCase> {};

TEST_P(Accepted, BarsShownAndRestored) {
    FakeFramebuffer fb(GetParam().mode);
    look_while_held(fb, [&](const std::string& memory) {
        EXPECT_EQ(changed_outside(fb, memory), -1);
        EXPECT_EQ(pixel_at(fb.mode(), memory, 0, fb.mode().var.yres - 1),
                  le_bytes(white_of(fb.mode()), pixel_bytes(fb.mode())));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Accepted,
    testing::Values(RejectCase{"UHD16Bits", make_mode(3840, 2160, Format::rgb565)},
                    RejectCase{"WQXGA32Bits", make_mode(2560, 1600, Format::xrgb8888)},
                    // The copy of the visible area takes exactly 16 MiB.
                    RejectCase{"Exactly16MiB", make_mode(2048, 2048, Format::xrgb8888)},
                    RejectCase{"LineExactlyFitsOffsetRow", changed(base,
                                                                   [](Mode& m) {
                                                                       m.var.xoffset = 2;
                                                                       m.fix.line_length += 8;
                                                                       m.fix.smem_len += 8 * 4;
                                                                   })},
                    RejectCase{"MemoryEndsAtVisibleEnd", changed(base,
                                                                 [](Mode& m) {
                                                                     m.var.yoffset = 1;
                                                                     m.fix.line_length += 4;
                                                                     m.fix.smem_len =
                                                                         m.fix.line_length * 4 +
                                                                         64 * 4;
                                                                 })}),
    [](const testing::TestParamInfo<RejectCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Failures before the painting: each releases what it acquired

TEST(Framebuffer, MissingDevice) {
    TempDir dir;
    const std::string path = dir.path() + "/no-such-fb";
    ProgramResult r = run_program(program, {"framebuffer", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, path + ": " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(r.out, "");
}

struct RefusalCase {
    const char* name;
    const char* call; // the call the fault rule names (CORVALITH_FAULTS)
    int error;
    const char* label;
    const char* log; // the fake's log after the run
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refused : public testing::TestWithParam<RefusalCase> {};

// The fake's close and munmap leave errno at EIO, so each message also shows
// that the errno of the refused call was kept across the release.
TEST_P(Refused, MessageWithTheCallsErrnoAndStatus1) {
    const RefusalCase& c = GetParam();
    const Mode mode = make_mode(40, 6, Format::xrgb8888);
    FakeFramebuffer fb(mode);
    const std::string save_size = std::to_string(40 * 4 * 6);
    // The allocation refused is the one of the save buffer's size.
    const std::string rule = std::string(c.call) +
                             (std::string(c.call) == "fb.malloc" ? "@" + save_size : "") + ":" +
                             strerrorname_np(c.error);
    Child child(fb.setup({{"CORVALITH_FAULTS", rule}}));
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 1);
    const std::string label = std::string(c.label) == "DEVICE" ? fb.device : c.label;
    EXPECT_EQ(child.err, label + ": " + std::strerror(c.error) + "\n");
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(first_difference(fb.memory(), fb.before), -1);
    std::string log = c.log;
    const std::string length = std::to_string(mode.fix.smem_len);
    for (size_t at; (at = log.find("LEN")) != std::string::npos;)
        log.replace(at, 3, length);
    for (size_t at; (at = log.find("SAVE")) != std::string::npos;)
        log.replace(at, 4, save_size);
    EXPECT_EQ(fb.log(), log);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Refused,
    testing::Values(RefusalCase{"Open", "fb.open", EACCES, "DEVICE", "fb open flags=0x2\n"},
                    RefusalCase{"FixedInfo", "fb.FSCREENINFO", EINVAL, "framebuffer info",
                                "fb open flags=0x2\nfb ioctl 0x4602\nfb close\n"},
                    RefusalCase{"VariableInfo", "fb.VSCREENINFO", ENODEV, "framebuffer info",
                                "fb open flags=0x2\nfb ioctl 0x4602\nfb ioctl 0x4600\nfb close\n"},
                    RefusalCase{"Mapping", "fb.mmap", ENOMEM, "mmap",
                                "fb open flags=0x2\nfb ioctl 0x4602\nfb ioctl 0x4600\n"
                                "fb mmap length=LEN offset=0 prot=3 flags=1\nfb close\n"},
                    RefusalCase{
                        "SaveBuffer", "fb.malloc", ENOMEM, "save framebuffer",
                        "fb open flags=0x2\nfb ioctl 0x4602\nfb ioctl 0x4600\n"
                        "fb mmap length=LEN offset=0 prot=3 flags=1\nfb alloc refused SAVE\n"
                        "fb munmap length=LEN\nfb close\n"}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Signals: the picture comes back at once, status 0

struct SignalCase {
    const char* name;
    int signal_number;
    bool while_painting; // else during the hold
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class Stopped : public testing::TestWithParam<SignalCase> {};

TEST_P(Stopped, PictureRestoredAtOnce) {
    const SignalCase& c = GetParam();
    FakeFramebuffer fb(make_mode(64, 32, Format::xrgb8888));
    std::map<std::string, std::string> extra;
    if (c.while_painting) {
        // The fake raises the signal at the first store into the second half
        // of the visible area, with the painting half done.
        extra["CORVALITH_FAULTS"] =
            "fb.store@" + std::to_string(64 * 4 * 16) + ":SIG" + sigabbrev_np(c.signal_number);
    }
    Child child(fb.setup(extra));
    ASSERT_TRUE(child.wait_for_output(fb.banner())) << child.err;
    const double signalled = mono_seconds();
    if (!c.while_painting)
        child.send(c.signal_number);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 0) << "signal " << child.signal << ": " << child.err;
    EXPECT_EQ(child.out, fb.banner());
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(first_difference(fb.memory(), fb.before), -1);
    std::string expected_log = fb.complete_log();
    if (c.while_painting) {
        const std::string mmap_line = "offset=0 prot=3 flags=1\n";
        expected_log.insert(expected_log.find(mmap_line) + mmap_line.size(),
                            "fb signal " + std::to_string(c.signal_number) + "\n");
    }
    EXPECT_EQ(fb.log(), expected_log);
    // Without the stop the hold would go on for about 3 s after the banner.
    EXPECT_LT(child.ended_at - signalled, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Signals, Stopped,
                         testing::Values(SignalCase{"SigintDuringHold", SIGINT, false},
                                         SignalCase{"SigtermDuringHold", SIGTERM, false},
                                         // The terminal or session went away.
                                         SignalCase{"SighupDuringHold", SIGHUP, false},
                                         SignalCase{"SigintWhilePainting", SIGINT, true},
                                         SignalCase{"SigtermWhilePainting", SIGTERM, true},
                                         SignalCase{"SighupWhilePainting", SIGHUP, true}),
                         [](const testing::TestParamInfo<SignalCase>& i) {
                             return std::string(i.param.name);
                         });

// The handler stays installed: a second signal in the same run is caught too
// instead of ending the program with the bars on the screen. The fake raises
// SIGINT twice, then SIGTERM, at the first store of the painting.
TEST(Framebuffer, RepeatedSignalsAreCaughtToo) {
    FakeFramebuffer fb(make_mode(64, 32, Format::rgb565));
    Child child(fb.setup({{"CORVALITH_FAULTS", "fb.store@0:SIGINT+SIGINT+SIGTERM"}}));
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, 0) << "signal " << child.signal;
    EXPECT_EQ(child.out, fb.banner());
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(first_difference(fb.memory(), fb.before), -1);
    std::string expected_log = fb.complete_log();
    const std::string mmap_line = "offset=0 prot=3 flags=1\n";
    expected_log.insert(expected_log.find(mmap_line) + mmap_line.size(),
                        "fb signal 2\nfb signal 2\nfb signal 15\n");
    EXPECT_EQ(fb.log(), expected_log);
}

// ---------------------------------------------------------------------------
// Standard descriptors

struct OutputCase {
    const char* name;
    bool reader_gone;        // a pipe nobody reads (SIGPIPE ignored by the program)
    const char* stdout_path; // else this file
    int error;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class BannerOutputFails : public testing::TestWithParam<OutputCase> {};

// The banner cannot be written, after the painting: the bars are held and
// the picture is put back all the same, then the failure is reported and the
// status is 1.
TEST_P(BannerOutputFails, PictureRestoredThenReportedStatus1) {
    const OutputCase& c = GetParam();
    FakeFramebuffer fb(make_mode(16, 4, Format::xrgb8888));
    ProgramRun setup = fb.setup();
    setup.stdout_reader_gone = c.reader_gone;
    setup.stdout_path = c.stdout_path;
    Child child(setup);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.signal, 0) << "ended by a signal";
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, std::string("write standard output: ") + std::strerror(c.error) + "\n");
    EXPECT_EQ(first_difference(fb.memory(), fb.before), -1);
    EXPECT_EQ(fb.log(), fb.complete_log());
    // The bars were held their 3 s.
    EXPECT_GE(child.ended_at - child.started_at, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Outputs, BannerOutputFails,
                         testing::Values(OutputCase{"StdoutReaderGone", true, "", EPIPE},
                                         OutputCase{"StdoutFull", false, "/dev/full", ENOSPC}),
                         [](const testing::TestParamInfo<OutputCase>& i) {
                             return std::string(i.param.name);
                         });

struct ClosedCase {
    int fd;
    bool supported_mode; // else the unsupported-mode message is written
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
    *os << "fd " << c.fd << (c.supported_mode ? ", bars" : ", refused mode");
}

class ClosedDescriptor : public testing::TestWithParam<ClosedCase> {};

// With a standard descriptor closed, the device would take its number and the
// banner or message would be written into the framebuffer memory. The mode is
// panned so that the start of the memory is outside the visible area and is
// not restored.
TEST_P(ClosedDescriptor, NothingButBarsReachTheMemory) {
    const ClosedCase& c = GetParam();
    Mode mode = panned_second_page();
    if (!c.supported_mode)
        mode.var.bits_per_pixel = 8;
    FakeFramebuffer fb(mode);
    ProgramRun setup = fb.setup();
    setup.closed_descriptors = {c.fd};
    Child child(setup);
    if (c.supported_mode && c.fd != 1) {
        ASSERT_TRUE(child.wait_for_output(fb.banner())) << child.err;
        EXPECT_EQ(changed_outside(fb, fb.memory()), -1);
        child.send(SIGINT);
    }
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.status, c.supported_mode ? 0 : 1) << child.err;
    EXPECT_EQ(first_difference(fb.memory(), fb.before), -1) << "written into the memory";
    if (c.fd != 1) {
        EXPECT_EQ(child.out, c.supported_mode ? fb.banner() : "");
    }
    if (c.fd != 2) {
        EXPECT_EQ(child.err, c.supported_mode ? "" : unsupported);
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedDescriptor,
                         testing::Values(ClosedCase{0, true}, ClosedCase{1, true},
                                         ClosedCase{2, true}, ClosedCase{0, false},
                                         ClosedCase{1, false}, ClosedCase{2, false}),
                         [](const testing::TestParamInfo<ClosedCase>& i) {
                             return "Fd" + std::to_string(i.param.fd) +
                                    (i.param.supported_mode ? "Bars" : "Refused");
                         });

} // namespace
