#include "kms.h"

#include "ioctl_retry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <drm/drm_fourcc.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace cube {

#ifndef CORVALITH_DRM_DRIVER
#error "CORVALITH_DRM_DRIVER (the display driver's name) must be defined by the build"
#endif

namespace {

// The request numbers this program was written against, as the kernel's
// headers build them.
static_assert(DRM_IOCTL_VERSION == 0xC0406400u);
static_assert(DRM_IOCTL_SET_MASTER == 0x641Eu);
static_assert(DRM_IOCTL_MODE_GETRESOURCES == 0xC04064A0u);
static_assert(DRM_IOCTL_MODE_GETCRTC == 0xC06864A1u);
static_assert(DRM_IOCTL_MODE_SETCRTC == 0xC06864A2u);
static_assert(DRM_IOCTL_MODE_RMFB == 0xC00464AFu);
static_assert(DRM_IOCTL_MODE_CREATE_DUMB == 0xC02064B2u);
static_assert(DRM_IOCTL_MODE_MAP_DUMB == 0xC01064B3u);
static_assert(DRM_IOCTL_MODE_DESTROY_DUMB == 0xC00464B4u);
static_assert(DRM_IOCTL_MODE_ADDFB2 == 0xC06864B8u);
static_assert(DRM_IOCTL_MODE_DIRTYFB == 0xC01864B1u);
static_assert(DRM_FORMAT_XRGB8888 == 0x34325258u);

constexpr char device_path[] = "/dev/dri/card0";
constexpr char driver_name[] = CORVALITH_DRM_DRIVER;

uint64_t user_pointer(const void* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

int fail_with(int error) {
    errno = error;
    return -1;
}

} // namespace

void destroy_dumb_buffer(int fd, uint32_t handle) {
    const int saved = errno;
    drm_mode_destroy_dumb destroy{};
    destroy.handle = handle;
    ioctl_retry(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
    errno = saved;
}

void remove_framebuffer(int fd, uint32_t id) {
    const int saved = errno;
    ioctl_retry(fd, DRM_IOCTL_MODE_RMFB, &id);
    errno = saved;
}

int ConsoleRestore::reset() {
    if (saved_ == nullptr)
        return 0;
    const int result = ioctl_retry(fd_, DRM_IOCTL_MODE_SETCRTC, saved_) < 0 ? -1 : 0;
    if (result != 0)
        std::perror("restore console");
    saved_ = nullptr;
    return result;
}

int kms_open(KmsDisplay& d) {
    d.device.reset(open(device_path, O_RDWR | O_CLOEXEC));
    if (!d.device)
        return -1;
    const int fd = d.device.get();

    char name[32] = {};
    drm_version version{};
    version.name = name;
    version.name_len = sizeof name - 1;
    if (ioctl_retry(fd, DRM_IOCTL_VERSION, &version) < 0)
        return -1;

    if (ioctl_retry(fd, DRM_IOCTL_SET_MASTER, nullptr) < 0)
        return -1;

    drm_mode_card_res res{};
    if (ioctl_retry(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) < 0)
        return -1;
    if (std::strcmp(name, driver_name) != 0 || res.count_crtcs != 1 || res.count_connectors != 1)
        return fail_with(ENODEV);

    res.crtc_id_ptr = user_pointer(&d.saved_crtc.crtc_id);
    res.connector_id_ptr = user_pointer(&d.connector_id);
    res.count_fbs = 0;
    res.count_encoders = 0;
    if (ioctl_retry(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) < 0)
        return -1;

    if (ioctl_retry(fd, DRM_IOCTL_MODE_GETCRTC, &d.saved_crtc) < 0)
        return -1;
    if (d.saved_crtc.mode_valid == 0 || d.saved_crtc.fb_id == 0 || res.count_crtcs != 1 ||
        res.count_connectors != 1)
        return fail_with(ENODEV);

    const uint32_t width = d.saved_crtc.mode.hdisplay;
    const uint32_t height = d.saved_crtc.mode.vdisplay;
    d.saved_crtc.set_connectors_ptr = user_pointer(&d.connector_id);
    d.saved_crtc.count_connectors = 1;
    if (width < kms_min_width || width > kms_max_width || height < kms_min_height ||
        height > kms_max_height)
        return fail_with(EINVAL);

    drm_mode_create_dumb dumb{};
    dumb.height = height;
    dumb.width = width;
    dumb.bpp = 32;
    dumb.flags = 0;
    const int created = ioctl_retry(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb);
    // Whatever handle the driver answered with is ours to destroy.
    d.dumb.reset(fd, dumb.handle);
    if (created < 0)
        return -1;
    const uint32_t pitch = dumb.pitch;
    if (pitch < width * 4 || pitch % 4 != 0 || dumb.size < uint64_t{height} * pitch)
        return fail_with(EOVERFLOW);

    drm_mode_fb_cmd2 fb{};
    fb.width = width;
    fb.height = height;
    fb.pixel_format = DRM_FORMAT_XRGB8888;
    fb.handles[0] = dumb.handle;
    fb.pitches[0] = pitch;
    if (ioctl_retry(fd, DRM_IOCTL_MODE_ADDFB2, &fb) < 0)
        return -1;
    d.framebuffer.reset(fd, fb.fb_id);

    drm_mode_map_dumb map{};
    map.handle = dumb.handle;
    if (ioctl_retry(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) < 0)
        return -1;

    d.mapping.reset(mmap(nullptr, dumb.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                         static_cast<off_t>(map.offset)),
                    dumb.size);
    if (!d.mapping)
        return -1;
    d.scanout = Canvas{static_cast<uint32_t*>(d.mapping.get()), width, height, pitch / 4};
    return 0;
}

int kms_mark_dirty(KmsDisplay& d, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (!d.framebuffer || d.dirty_refused)
        return -1;
    const int32_t w = static_cast<int32_t>(d.scanout.width);
    const int32_t h = static_cast<int32_t>(d.scanout.height);
    x0 = x0 < 0 ? 0 : x0;
    y0 = y0 < 0 ? 0 : y0;
    x1 = x1 > w ? w : x1;
    y1 = y1 > h ? h : y1;
    if (x0 >= x1 || y0 >= y1)
        return -1;
    // The mode is at most 3840 x 2160: every edge fits the request's 16 bits.
    drm_clip_rect clip{static_cast<unsigned short>(x0), static_cast<unsigned short>(y0),
                       static_cast<unsigned short>(x1), static_cast<unsigned short>(y1)};
    drm_mode_fb_dirty_cmd cmd{};
    cmd.fb_id = d.framebuffer.id();
    cmd.num_clips = 1;
    cmd.clips_ptr = user_pointer(&clip);
    if (ioctl_retry(d.device.get(), DRM_IOCTL_MODE_DIRTYFB, &cmd) == 0)
        return 0;
    // A driver that cannot take the request never will; anything else (a
    // busy or short-of-memory moment) is tried again with the next frame.
    if (errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOTTY)
        d.dirty_refused = true;
    return -1;
}

int kms_show(KmsDisplay& d) {
    drm_mode_crtc crtc = d.saved_crtc;
    crtc.fb_id = d.framebuffer.id();
    crtc.x = 0;
    crtc.y = 0;
    if (ioctl_retry(d.device.get(), DRM_IOCTL_MODE_SETCRTC, &crtc) < 0)
        return -1;
    d.console.reset(d.device.get(), &d.saved_crtc);
    return 0;
}

int kms_close(KmsDisplay& d) {
    // Newest first, as the record's end would; the restore alone is reported.
    const int result = d.console.reset();
    d.mapping.reset();
    d.framebuffer.reset();
    d.dumb.reset();
    d.device.reset();
    return result;
}

} // namespace cube
