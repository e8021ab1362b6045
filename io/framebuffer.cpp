// The framebuffer colour-bar test. It never changes the display mode: it reads
// the current one, refuses anything it cannot draw into safely, and touches
// only the bytes of the visible area, which it saves first and writes back
// after the hold on every path.

#include "framebuffer.h"

#include "owners.h"
#include "standard_output.h"
#include "stop_signal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace io {

const BarColor colors[8] = {
    {255, 255, 255}, // white
    {255, 220, 0},   // yellow
    {0, 220, 220},   // cyan
    {0, 200, 70},    // green
    {220, 0, 190},   // magenta
    {220, 35, 35},   // red
    {25, 70, 220},   // blue
    {0, 0, 0},       // black
};

namespace {

// The save buffer is bounded to this many bytes.
constexpr uint64_t save_limit = 16777216;

// The hold: 30 steps of 100 ms.
constexpr int hold_steps = 30;
constexpr long hold_step_ns = 100000000;

// A field of 1 to 8 bits that ends inside the pixel. The end is summed in 64
// bits: an offset near 2^32 would wrap a 32-bit sum to a few bits.
bool field_fits(const fb_bitfield& f, uint32_t bits_per_pixel) {
    const uint64_t end = uint64_t{f.offset} + f.length;
    return f.length >= 1 && f.length <= 8 && end <= bits_per_pixel;
}

bool drawable_field(const fb_bitfield& f, uint32_t bits_per_pixel) {
    return field_fits(f, bits_per_pixel) && f.msb_right == 0;
}

// Value of one bar's pixels: its colour, and every alpha bit set when the mode
// has a usable transparency field.
uint32_t bar_value(const BarColor& c, const fb_var_screeninfo& var) {
    uint32_t value =
        channel(c.red, var.red) | channel(c.green, var.green) | channel(c.blue, var.blue);
    if (field_fits(var.transp, var.bits_per_pixel))
        value |= channel(255, var.transp);
    return value;
}

// Stores the low N bytes of each bar's value, least significant first, along
// one row; bar b covers columns starts[b] .. starts[b + 1] - 1.
template <size_t N>
void paint_row(unsigned char* row, const uint64_t* starts, const unsigned char (*bytes)[4]) {
    for (int b = 0; b < 8; ++b) {
        unsigned char* p = row + starts[b] * N;
        for (uint64_t x = starts[b]; x < starts[b + 1]; ++x, p += N)
            std::memcpy(p, bytes[b], N);
    }
}

} // namespace

uint32_t channel(uint32_t value, fb_bitfield field) {
    if (field.length == 0 || field.length > 8)
        return 0;
    if (field.offset > 24)
        return 0;
    if (field.msb_right != 0)
        return 0;
    const uint32_t top = (1u << field.length) - 1;
    return ((value * top + 127) / 255) << field.offset;
}

bool accept_mode(const fb_fix_screeninfo& fix, const fb_var_screeninfo& var, VisibleArea* area) {
    if (fix.type != FB_TYPE_PACKED_PIXELS || fix.visual != FB_VISUAL_TRUECOLOR)
        return false;
    const uint32_t bpp = var.bits_per_pixel;
    if (bpp != 16 && bpp != 24 && bpp != 32)
        return false;
    if (var.xres == 0 || var.yres == 0)
        return false;

    const uint64_t pixel_bytes = bpp / 8;
    const uint64_t row_bytes = uint64_t{var.xres} * pixel_bytes;
    const uint64_t line_length = fix.line_length;
    if (line_length < uint64_t{var.xoffset} * pixel_bytes + row_bytes)
        return false;
    const uint64_t origin =
        uint64_t{var.yoffset} * line_length + uint64_t{var.xoffset} * pixel_bytes;
    // The end of the visible area, refused when it does not even fit 64 bits
    // (it would wrap to a small number and pass the memory-size test).
    uint64_t rows = 0, end = 0;
    if (__builtin_mul_overflow(uint64_t{var.yres} - 1, line_length, &rows) ||
        __builtin_add_overflow(origin, rows, &end) || __builtin_add_overflow(end, row_bytes, &end))
        return false;
    if (uint64_t{fix.smem_len} < end)
        return false;
    if (uint64_t{var.yres} * row_bytes > save_limit)
        return false;
    if (!drawable_field(var.red, bpp) || !drawable_field(var.green, bpp) ||
        !drawable_field(var.blue, bpp))
        return false;

    area->pixel_bytes = pixel_bytes;
    area->row_bytes = row_bytes;
    area->origin = origin;
    area->line_length = line_length;
    area->width = var.xres;
    area->height = var.yres;
    return true;
}

void save_visible(const unsigned char* memory, const VisibleArea& area, unsigned char* save) {
    for (uint64_t y = 0; y < area.height; ++y)
        std::memcpy(save + y * area.row_bytes, memory + area.origin + y * area.line_length,
                    area.row_bytes);
}

void restore_visible(unsigned char* memory, const VisibleArea& area, const unsigned char* save) {
    for (uint64_t y = 0; y < area.height; ++y)
        std::memcpy(memory + area.origin + y * area.line_length, save + y * area.row_bytes,
                    area.row_bytes);
}

void paint_bars(unsigned char* memory, const VisibleArea& area, const fb_var_screeninfo& var) {
    // Column x belongs to bar floor(8 x / width): bar b starts at the first x
    // with 8 x >= b width.
    uint64_t starts[9];
    for (uint64_t b = 0; b <= 8; ++b)
        starts[b] = (b * area.width + 7) / 8;
    unsigned char bytes[8][4];
    for (int b = 0; b < 8; ++b) {
        const uint32_t v = bar_value(colors[b], var);
        for (int i = 0; i < 4; ++i)
            bytes[b][i] = static_cast<unsigned char>(v >> (8 * i));
    }
    for (uint64_t y = 0; y < area.height; ++y) {
        unsigned char* row = memory + area.origin + y * area.line_length;
        switch (area.pixel_bytes) {
        case 2:
            paint_row<2>(row, starts, bytes);
            break;
        case 3:
            paint_row<3>(row, starts, bytes);
            break;
        default:
            paint_row<4>(row, starts, bytes);
            break;
        }
    }
}

int framebuffer(const char* path) {
    // Released newest first: the save buffer, the mapping, the device. The
    // text of a failed call is printed once they are released.
    Descriptor device(open(path, O_RDWR));
    if (!device) {
        perror(path);
        return 1;
    }

    fb_fix_screeninfo fix;
    fb_var_screeninfo var;
    std::memset(&fix, 0, sizeof fix);
    std::memset(&var, 0, sizeof var);
    if (ioctl(device.get(), FBIOGET_FSCREENINFO, &fix) != 0 ||
        ioctl(device.get(), FBIOGET_VSCREENINFO, &var) != 0)
        return fail_after_release("framebuffer info", device);

    VisibleArea area;
    if (!accept_mode(fix, var, &area)) {
        fputs("Unsupported or unsafe framebuffer geometry/pixel format\n", stderr);
        return 1;
    }

    // The kernel maps the framebuffer from the page that holds smem_start; a
    // memory that starts inside its page starts that far into the mapping.
    const long page_size = sysconf(_SC_PAGESIZE);
    const size_t lead = page_size > 0 ? fix.smem_start % static_cast<unsigned long>(page_size) : 0;
    const size_t map_size = lead + fix.smem_len;
    Mapping mapping(mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, device.get(), 0),
                    map_size);
    if (!mapping)
        return fail_after_release("mmap", device);
    unsigned char* memory = static_cast<unsigned char*>(mapping.get()) + lead;

    Allocation<unsigned char> save(
        static_cast<unsigned char*>(malloc(area.height * area.row_bytes)));
    if (!save)
        return fail_after_release("save framebuffer", mapping, device);

    save_visible(memory, area, save.get());
    paint_bars(memory, area, var);
    // From here on every path restores the picture: the hold always ends.
    print_output("Kavrilon | %s: %ux%u, %u bpp. Eight color bars for 3 seconds, then restore.\n",
                 path, var.xres, var.yres, var.bits_per_pixel);
    // A banner that cannot be written is reported once the picture is back;
    // the bars are still held for their time.
    const int output_error = flush_output() != 0 ? errno : 0;

    const timespec step = {0, hold_step_ns};
    for (int i = 0; i < hold_steps; ++i) {
        if (stop_requested)
            break;
        nanosleep(&step, nullptr);
    }

    restore_visible(memory, area, save.get());
    if (output_error != 0) {
        errno = output_error;
        return fail_after_release(output_label, save, mapping, device);
    }
    return 0;
}

} // namespace io
