#include "kms.h"

#include "ioctl_retry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <drm/drm_fourcc.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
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
static_assert(DRM_IOCTL_MODE_GETENCODER == 0xC01464A6u);
static_assert(DRM_IOCTL_MODE_GETCONNECTOR == 0xC05064A7u);
static_assert(DRM_FORMAT_XRGB8888 == 0x34325258u);

// The cards are the primary nodes /dev/dri/card0 to card63, the minors the
// kernel gives them; a card that went away leaves a gap.
constexpr char card_path_format[] = "/dev/dri/card%u";
constexpr unsigned card_count = 64;
// The kernel names at most 32 CRTCs (the bits of an encoder's mask).
constexpr uint32_t max_crtcs = 32;
constexpr char compiled_driver[] = CORVALITH_DRM_DRIVER;
// Between two asks for the master role that another program holds.
constexpr long master_retry_ns = 5000000;

uint64_t user_pointer(const void* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

int fail_with(int error) {
    errno = error;
    return -1;
}

// The driver name a card must report: the environment's, when it is given
// and not empty, else the one compiled in.
const char* expected_driver() {
    const char* name = std::getenv(kms_driver_variable);
    return name != nullptr && name[0] != '\0' ? name : compiled_driver;
}

double monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// Sleeps the whole of ns nanoseconds, a signal notwithstanding.
void sleep_ns(long ns) {
    timespec left{0, ns};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// SET_MASTER. A role that another program holds (EBUSY) is asked for again
// every 5 ms until kms_master_wait_ms have passed since the first refusal;
// the last ask comes after the wait, so a holder that lets go within it is
// never missed, however late this thread runs.
int take_master(int fd) {
    double first_refusal = -1;
    for (;;) {
        if (ioctl_retry(fd, DRM_IOCTL_SET_MASTER, nullptr) == 0)
            return 0;
        if (errno != EBUSY)
            return -1;
        const double now = monotonic_ms();
        if (first_refusal < 0)
            first_refusal = now;
        else if (now - first_refusal >= static_cast<double>(kms_master_wait_ms))
            return -1;
        sleep_ns(master_retry_ns);
    }
}

// What the look at one card came to: the display, a card that is not it
// (another driver, no mode setting, nothing lit: ENODEV), or a card that
// could not be looked at (the errno of the step that failed).
enum class Card { display, not_it, failed };

Card not_it() {
    errno = ENODEV;
    return Card::not_it;
}

// The card's first CRTC that shows a framebuffer in a valid mode, into
// saved; of crtcs ids. Card::not_it when none does.
Card find_lit_crtc(int fd, const uint32_t* crtc_ids, uint32_t crtcs, drm_mode_crtc& saved) {
    for (uint32_t i = 0; i < crtcs; ++i) {
        drm_mode_crtc crtc{};
        crtc.crtc_id = crtc_ids[i];
        if (ioctl_retry(fd, DRM_IOCTL_MODE_GETCRTC, &crtc) < 0)
            return Card::failed;
        if (crtc.mode_valid != 0 && crtc.fb_id != 0) {
            saved = crtc;
            return Card::display;
        }
    }
    return not_it();
}

// Keeps, in their order in ids, the connectors whose current encoder drives
// crtc_id, and stores their count in kept. The connector is asked for its
// state with room for one mode: a request without room for modes would have
// the driver probe the connector again.
Card keep_connectors_of(int fd, uint32_t crtc_id, uint32_t* ids, uint32_t connectors,
                        uint32_t& kept) {
    kept = 0;
    for (uint32_t i = 0; i < connectors; ++i) {
        drm_mode_modeinfo mode{};
        drm_mode_get_connector connector{};
        connector.connector_id = ids[i];
        connector.modes_ptr = user_pointer(&mode);
        connector.count_modes = 1;
        if (ioctl_retry(fd, DRM_IOCTL_MODE_GETCONNECTOR, &connector) < 0)
            return Card::failed;
        if (connector.encoder_id == 0)
            continue;
        drm_mode_get_encoder encoder{};
        encoder.encoder_id = connector.encoder_id;
        if (ioctl_retry(fd, DRM_IOCTL_MODE_GETENCODER, &encoder) < 0)
            return Card::failed;
        if (encoder.crtc_id == crtc_id)
            ids[kept++] = ids[i];
    }
    return kept != 0 ? Card::display : not_it();
}

// Looks at the open card fd: the driver's name, the master role, the CRTC
// that shows the console and the connectors it drives, into the record. A
// card of one CRTC and one connector is taken as it is: the one connector is
// the CRTC's.
Card look_at_card(KmsDisplay& d, int fd) {
    char name[32] = {};
    drm_version version{};
    version.name = name;
    version.name_len = sizeof name - 1;
    if (ioctl_retry(fd, DRM_IOCTL_VERSION, &version) < 0)
        return Card::failed;
    if (std::strcmp(name, expected_driver()) != 0)
        return not_it();

    if (take_master(fd) != 0)
        return Card::failed;

    drm_mode_card_res res{};
    if (ioctl_retry(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) < 0) {
        // A device without mode setting (a render-only GPU) refuses it.
        if (errno == EOPNOTSUPP || errno == EINVAL)
            return not_it();
        return Card::failed;
    }
    const uint32_t crtcs = res.count_crtcs;
    const uint32_t connectors = res.count_connectors;
    if (crtcs == 0 || connectors == 0 || crtcs > max_crtcs || connectors > kms_max_connectors)
        return not_it();

    uint32_t crtc_ids[max_crtcs] = {};
    res.crtc_id_ptr = user_pointer(crtc_ids);
    res.connector_id_ptr = user_pointer(d.connector_ids);
    res.count_fbs = 0;
    res.count_encoders = 0;
    if (ioctl_retry(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) < 0)
        return Card::failed;
    // Ids were written as far as the room went; a card that changed between
    // the two looks is not taken.
    const bool changed = res.count_crtcs != crtcs || res.count_connectors != connectors;

    uint32_t kept = 1;
    if (crtcs == 1 && connectors == 1) {
        d.saved_crtc.crtc_id = crtc_ids[0];
        if (ioctl_retry(fd, DRM_IOCTL_MODE_GETCRTC, &d.saved_crtc) < 0)
            return Card::failed;
        if (d.saved_crtc.mode_valid == 0 || d.saved_crtc.fb_id == 0 || changed)
            return not_it();
    } else {
        if (changed)
            return not_it();
        const Card lit = find_lit_crtc(fd, crtc_ids, crtcs, d.saved_crtc);
        if (lit != Card::display)
            return lit;
        const Card kept_all =
            keep_connectors_of(fd, d.saved_crtc.crtc_id, d.connector_ids, connectors, kept);
        if (kept_all != Card::display)
            return kept_all;
    }
    d.saved_crtc.set_connectors_ptr = user_pointer(d.connector_ids);
    d.saved_crtc.count_connectors = kept;
    return Card::display;
}

// Opens the cards in number order and keeps the first that is the display
// in the record's device; every other is closed at once (which also ends a
// master role its open gave). When none is, errno is the first reason a card
// could not be looked at, or ENODEV.
int find_display(KmsDisplay& d) {
    int reason = 0;
    for (unsigned n = 0; n < card_count; ++n) {
        char path[32];
        std::snprintf(path, sizeof path, card_path_format, n);
        d.device.reset(open(path, O_RDWR | O_CLOEXEC));
        Card card = Card::failed;
        if (!d.device) {
            // No such card (or one going away): nothing to say of it.
            if (errno == ENOENT || errno == ENXIO || errno == ENODEV)
                continue;
        } else {
            card = look_at_card(d, d.device.get());
            if (card == Card::display)
                return 0;
        }
        if (card == Card::failed && reason == 0)
            reason = errno;
        d.device.reset();
        d.saved_crtc = drm_mode_crtc{};
    }
    return fail_with(reason != 0 ? reason : ENODEV);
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
    if (find_display(d) != 0)
        return -1;
    const int fd = d.device.get();

    const uint32_t width = d.saved_crtc.mode.hdisplay;
    const uint32_t height = d.saved_crtc.mode.vdisplay;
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
