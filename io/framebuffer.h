// The framebuffer colour-bar test: eight vertical bars in the visible area of a
// Linux framebuffer device for 3 seconds, then the previous picture put back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/fb.h>

namespace io {

// Bar colours, left to right: red, green, blue intensities 0..255.
struct BarColor {
    uint32_t red, green, blue;
};
extern const BarColor colors[8];

// The bits of an 8-bit intensity scaled to a colour field of the pixel value,
// rounded to the nearest step; 0 for a field this program cannot draw into
// (width 0 or over 8, offset over 24, reversed bit order).
uint32_t channel(uint32_t value, fb_bitfield field);

// Where the visible area lies in the framebuffer memory, in bytes.
struct VisibleArea {
    uint64_t pixel_bytes; // bytes per pixel: 2, 3 or 4
    uint64_t row_bytes;   // bytes of one visible row
    uint64_t origin;      // offset of the top-left visible pixel
    uint64_t line_length; // bytes from one row's start to the next
    uint32_t width, height;
};

// Checks that the mode is packed true colour with 16, 24 or 32 bits per pixel,
// 1..8-bit colour fields in the pixel, and a visible area inside the memory
// whose copy fits in 16 MiB. Fills area and returns true when it is.
bool accept_mode(const fb_fix_screeninfo& fix, const fb_var_screeninfo& var, VisibleArea* area);

// Copies the visible rows from the mapped memory into save, packed.
void save_visible(const unsigned char* memory, const VisibleArea& area, unsigned char* save);

// Paints the eight bars into the visible area of the mapped memory.
void paint_bars(unsigned char* memory, const VisibleArea& area, const fb_var_screeninfo& var);

// Copies the saved rows back into the visible area.
void restore_visible(unsigned char* memory, const VisibleArea& area, const unsigned char* save);

// The whole test on the device at path; returns the exit status (0 or 1; 1
// also when the banner could not be written, reported after the restore).
int framebuffer(const char* path);

} // namespace io
