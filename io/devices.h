// The device listing: one line per display, framebuffer, input and sound
// device node of the board, read from the kernel's device nodes alone.
#pragma once

#include <cstdint>

namespace io {

// The refresh rate of a display mode in hundredths of a hertz, from its pixel
// clock (kHz) and totals as the kernel counts them (an interlaced mode counts
// fields, a double-scanned or multi-scanned one each line once); the driver's
// rounded vrefresh when a total or the clock is 0.
uint64_t refresh_centihertz(uint32_t clock_khz, uint32_t htotal, uint32_t vtotal, uint32_t vscan,
                            uint32_t flags, uint32_t vrefresh);

// Lists the devices on standard output. Returns the exit status: 0 when the
// listing was written (also with nodes that could not be opened, which are
// listed with their error), 1 when standard output failed.
int devices();

} // namespace io
