// The board's display through DRM/KMS requests on /dev/dri/cardN: find the
// card of the expected display driver and the CRTC that shows the console,
// put a dumb buffer of the console's mode on that CRTC with the connectors the
// console drives, and give the console back at the end. Single-buffered: the
// program draws into the buffer that is on screen; no page flip, no mode
// change.
#pragma once

#include "canvas.h"
#include "owners.h"

#include <cstdint>
#include <drm/drm.h>
#include <drm/drm_mode.h>

namespace cube {

// An object the device made, named by a 32-bit handle or id, released by its
// owner with release; 0 holds nothing. Like the owners of common/owners.h, it
// leaves errno alone.
template <void (*release)(int fd, uint32_t id)> class DeviceObject {
  public:
    DeviceObject() = default;
    DeviceObject(const DeviceObject&) = delete;
    DeviceObject& operator=(const DeviceObject&) = delete;
    ~DeviceObject() { reset(); }

    uint32_t id() const { return id_; }
    explicit operator bool() const { return id_ != 0; }

    // Releases what is held and takes the object id of the device fd.
    void reset(int fd, uint32_t id) {
        reset();
        fd_ = fd;
        id_ = id;
    }
    void reset() {
        if (id_ == 0)
            return;
        release(fd_, id_);
        id_ = 0;
    }

  private:
    int fd_ = -1;
    uint32_t id_ = 0;
};

// DESTROY_DUMB and RMFB, their results ignored and errno left alone.
void destroy_dumb_buffer(int fd, uint32_t handle);
void remove_framebuffer(int fd, uint32_t id);

// A dumb buffer, by its handle.
using DumbBuffer = DeviceObject<destroy_dumb_buffer>;
// A framebuffer object, by its id.
using FramebufferObject = DeviceObject<remove_framebuffer>;

// The console's CRTC state, put back by its owner (SETCRTC with the saved
// record unchanged) once our framebuffer has replaced it; holds nothing until
// then. The one release whose failure is reported: "restore console".
class ConsoleRestore {
  public:
    ConsoleRestore() = default;
    ConsoleRestore(const ConsoleRestore&) = delete;
    ConsoleRestore& operator=(const ConsoleRestore&) = delete;
    ~ConsoleRestore() { reset(); }

    explicit operator bool() const { return saved_ != nullptr; }

    // Puts back what is held and takes the saved state of the device fd's
    // CRTC, to be put back the same way.
    void reset(int fd, drm_mode_crtc* saved) {
        reset();
        fd_ = fd;
        saved_ = saved;
    }
    // 0, or -1 after reporting "restore console" when the driver refused.
    int reset();

  private:
    int fd_ = -1;
    drm_mode_crtc* saved_ = nullptr;
};

// The most connectors a card may have: the console's CRTC drives some of
// them, and all must be known to put the same list back. A card with more is
// passed over.
inline constexpr uint32_t kms_max_connectors = 32;

// The display state of one interactive run. Starts with nothing made; what
// kms_open and kms_show make is held by the owners below, declared in the
// order it is made and so released newest first: by kms_close, or at the
// latest when the record ends. Not copied or moved: saved_crtc points at
// connector_ids.
struct KmsDisplay {
    Descriptor device{-1}; // the open card
    // The connectors the console's CRTC drives, saved_crtc.count_connectors
    // of them (first all of the card's, as GETRESOURCES wrote them).
    uint32_t connector_ids[kms_max_connectors] = {};
    drm_mode_crtc saved_crtc{}; // the console's CRTC state, connector list = connector_ids
    DumbBuffer dumb;
    FramebufferObject framebuffer;    // made from the dumb buffer
    Mapping mapping{MAP_FAILED, 0};   // of the dumb buffer
    ConsoleRestore console;           // once kms_show put our framebuffer on the CRTC
    Canvas scanout{nullptr, 0, 0, 0}; // the mapped dumb buffer; stride = pitch / 4
    bool dirty_refused = false;       // the driver refused DIRTYFB for good: not asked again
};

// Width and height limits of the display mode, inclusive.
inline constexpr uint32_t kms_min_width = 320;
inline constexpr uint32_t kms_max_width = 3840;
inline constexpr uint32_t kms_min_height = 240;
inline constexpr uint32_t kms_max_height = 2160;

// The environment variable naming the display driver for one run, in place
// of the name compiled in (an empty value: the compiled name).
inline constexpr char kms_driver_variable[] = "CORVALITH_CUBE_DRM_DRIVER";

// How long a master role that another program holds is waited for: a
// program that holds it a moment (a device listing between its open and its
// DROP_MASTER) must not refuse the display; one that keeps it (a display
// server) still does, after this long.
inline constexpr long kms_master_wait_ms = 100;

// Finds the display and makes the buffer. The cards /dev/dri/card0, card1, ...
// are looked at in number order; the first whose driver reports the expected
// name (kms_driver_variable, else the compiled one), that takes the master
// role and has a CRTC showing a framebuffer in a valid mode, is the display.
// Its first such CRTC is kept with its state and the connectors it drives.
// Every other card is closed again at once, unchanged. Then the dumb buffer
// is made and mapped. 0 when the buffer is mapped; -1 with errno otherwise:
// when no card fits, ENODEV, or the reason the first card that could not be
// looked at gave (EACCES, EBUSY, ...); on the display, EINVAL (mode size),
// EOVERFLOW (the driver's pitch or size cannot hold the mode) or the failed
// request's. On failure the record's owners hold what was made, for
// kms_close.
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
// connectors. 0 (and console holds the saved state), or -1 with errno.
int kms_show(KmsDisplay& display);

// Puts the console back (when kms_show succeeded) and releases, newest first,
// whatever exists: the mapping, the framebuffer object, the dumb buffer, the
// device. Reports "restore console" itself and returns -1 when the restore was
// refused; the rest of the release runs all the same. Safe on a record in any
// state kms_open and kms_show leave, also with no device open.
int kms_close(KmsDisplay& display);

} // namespace cube
