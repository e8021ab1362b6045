// The board's display through DRM/KMS requests on /dev/dri/card0: take the
// one CRTC that the console shows, put a dumb buffer of the console's mode on
// it, and give the console back at the end. Single-buffered: the program draws
// into the buffer that is on screen; no page flip, no mode change.
#pragma once

#include "canvas.h"

#include <cstdint>
#include <drm/drm.h>
#include <drm/drm_mode.h>

namespace cube {

// The display state of one interactive run. Starts with nothing made
// (fd -1, everything else zero); kms_close releases what exists.
struct KmsDisplay {
    int fd = -1;                // the open device, -1 when not open
    int crtc_changed = 0;       // 1 once kms_show succeeded: restore saved_crtc
    uint32_t connector_id = 0;  // the one connector, written by GETRESOURCES
    drm_mode_crtc saved_crtc{}; // the console's CRTC state, connector list = connector_id
    drm_mode_create_dumb dumb{};
    uint32_t fb_id = 0;               // framebuffer made from the dumb buffer, 0 when none
    Canvas scanout{nullptr, 0, 0, 0}; // the mapped dumb buffer; stride = pitch / 4
    int dirty_refused = 0;            // 1 once the driver refused DIRTYFB for good: not asked again
};

// Width and height limits of the display mode, inclusive.
inline constexpr uint32_t kms_min_width = 320;
inline constexpr uint32_t kms_max_width = 3840;
inline constexpr uint32_t kms_min_height = 240;
inline constexpr uint32_t kms_max_height = 2160;

// ioctl, repeated for as long as a signal interrupts it (EINTR). Returns the
// last result: 0 or more, or negative with errno set.
int ioctl_retry(int fd, unsigned request, void* arg);

// Opens the device, checks driver, CRTC and connector, keeps the CRTC state,
// makes and maps the dumb buffer. 0 when the buffer is mapped; -1 with errno
// otherwise (ENODEV: wrong driver, counts or CRTC off; EINVAL: mode size;
// EOVERFLOW: the driver's pitch or size cannot hold the mode). On failure the
// record keeps what was made, for kms_close.
int kms_open(KmsDisplay& display);

// Tells the driver which part of our framebuffer was written: DIRTYFB with
// one clip rectangle, the half-open x0..x1, y0..y1 clipped to the mode. Some
// displays (virtual GPUs, SPI and USB panels) send the buffer to the screen
// only when told; for the others the request costs one system call. A driver
// without the request (ENOSYS) or one that refuses it (EOPNOTSUPP, EINVAL,
// ENOTTY) is not asked again (dirty_refused). Nothing is sent for an empty
// rectangle or without a framebuffer. Returns 0 when the driver took it, -1
// otherwise; no answer is a failure of the run.
int kms_mark_dirty(KmsDisplay& display, int32_t x0, int32_t y0, int32_t x1, int32_t y1);

// Puts our framebuffer on the CRTC at 0,0 with the console's mode and
// connector. 0 (and crtc_changed = 1), or -1 with errno.
int kms_show(KmsDisplay& display);

// Puts the console back (when kms_show succeeded) and releases, newest first,
// whatever exists. Reports "restore console" itself and returns -1 when the
// restore was refused; the rest of the release runs all the same. Safe on a
// record in any state kms_open and kms_show leave, also with fd -1.
int kms_close(KmsDisplay& display);

} // namespace cube
