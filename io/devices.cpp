// The device listing: what the kernel made of the board's display, framebuffer,
// input and sound hardware, one line per device node, asked of the nodes
// themselves (no sysfs, no /proc, no udev), so that it works in a bring-up
// initramfs too.
//
// Read-only and harmless: every node is opened read-only, non-blocking and
// close-on-exec; only requests that read are sent; no input device is
// grabbed; the master role that a DRM device hands to the first descriptor
// opened while it has no master is given back at once. A node that cannot be
// opened or asked is listed with its error, and the listing goes on.

#include "devices.h"

#include "framebuffer.h"
#include "ioctl_retry.h"
#include "owners.h"
#include "standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <sound/asound.h>
#include <unistd.h>

namespace io {

namespace {

constexpr int open_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// A node's path: a directory of at most a few words and a short name.
constexpr size_t path_size = 64;

// Node numbers above this are not the kernel's: skipped.
constexpr unsigned long largest_number = 1000000;

// The number of a node called prefix followed by decimal digits (no sign, no
// leading zero); false for any other name.
bool node_number(const char* name, const char* prefix, unsigned long* number) {
    const size_t length = std::strlen(prefix);
    if (std::strncmp(name, prefix, length) != 0)
        return false;
    const char* digits = name + length;
    if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits[1] != '\0'))
        return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits, &end, 10);
    if (*end != '\0' || value > largest_number)
        return false;
    *number = value;
    return true;
}

// The smallest node number of directory entries prefix+N above after (-1:
// the smallest of all). The directory is read afresh each time, so that the
// nodes come in number order without a list of them.
bool next_node(DIR* directory, const char* prefix, long after, unsigned long* number) {
    bool found = false;
    rewinddir(directory);
    while (const dirent* entry = readdir(directory)) {
        unsigned long n = 0;
        if (node_number(entry->d_name, prefix, &n) && static_cast<long>(n) > after &&
            (!found || n < *number)) {
            *number = n;
            found = true;
        }
    }
    return found;
}

// A text from a driver, printed between double quotes: a double quote and a
// backslash with a backslash before them, any byte outside printable ASCII
// as \xHH, so that a line always splits into its fields at the blanks
// outside quotes. At most length bytes, up to the first NUL.
void print_quoted(const char* text, size_t length) {
    char out[4 * 256 + 3];
    size_t used = 0;
    out[used++] = '"';
    for (size_t i = 0; i < length && i < 256 && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out[used++] = '\\';
            out[used++] = static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            used += static_cast<size_t>(std::snprintf(out + used, 5, "\\x%02x", c));
        } else {
            out[used++] = static_cast<char>(c);
        }
    }
    out[used++] = '"';
    out[used] = '\0';
    print_output("%s", out);
}

void print_quoted(const char* text) {
    print_quoted(text, std::strlen(text));
}

// The end of a line that names why the node could not be listed further:
// ' error="STEP: REASON"' (or only the reason for the open) from errno.
void print_error(const char* step) {
    char text[160];
    if (step)
        std::snprintf(text, sizeof text, "%s: %s", step, std::strerror(errno));
    else
        std::snprintf(text, sizeof text, "%s", std::strerror(errno));
    print_output(" error=");
    print_quoted(text);
    print_output("\n");
}

// Lists the nodes prefix+N of directory, in number order, with list_node for
// each; "CLASS none" when there is none (or no such directory), "CLASS
// DIRECTORY error=..." when the directory cannot be read.
void list_class(const char* class_word, const char* directory_path, const char* prefix,
                void (*list_node)(const char* path)) {
    DIR* directory = opendir(directory_path);
    if (!directory) {
        if (errno == ENOENT || errno == ENOTDIR) {
            print_output("%s none\n", class_word);
            return;
        }
        print_output("%s %s", class_word, directory_path);
        print_error(nullptr);
        return;
    }
    unsigned long number = 0;
    long after = -1;
    while (next_node(directory, prefix, after, &number)) {
        char path[path_size];
        std::snprintf(path, sizeof path, "%s/%s%lu", directory_path, prefix, number);
        list_node(path);
        after = static_cast<long>(number);
    }
    closedir(directory);
    if (after < 0)
        print_output("%s none\n", class_word);
}

// ---------------------------------------------------------------- DRM ----

void print_crtc_state(const drm_mode_crtc& crtc) {
    print_output(" crtc%u=", crtc.crtc_id);
    if (crtc.mode_valid == 0) {
        print_output("off");
        return;
    }
    const drm_mode_modeinfo& m = crtc.mode;
    const uint64_t centi =
        refresh_centihertz(m.clock, m.htotal, m.vtotal, m.vscan, m.flags, m.vrefresh);
    print_output("%ux%u@%llu", static_cast<unsigned>(m.hdisplay), static_cast<unsigned>(m.vdisplay),
                 static_cast<unsigned long long>(centi / 100));
    if (centi % 100 != 0)
        print_output(".%02u", static_cast<unsigned>(centi % 100));
    print_output(crtc.fb_id != 0 ? ",framebuffer" : ",no-framebuffer");
}

// drm PATH driver="NAME" crtcID=WxH@HZ,framebuffer ... (or crtcs=none), and
// crtcs-unlisted=N after the first 32 CRTCs of a device that has more
void list_drm_node(const char* path) {
    print_output("drm %s", path);
    Descriptor device(open(path, open_flags));
    if (!device)
        return print_error(nullptr);
    // The first descriptor opened while the device has no master becomes its
    // master: give that back before anything else, so that a display program
    // starting now can take it. A descriptor that is not master is refused
    // (EINVAL, or EACCES for a user who never held the role): nothing to give.
    ioctl_retry(device.get(), DRM_IOCTL_DROP_MASTER, nullptr);

    // The name as corvalith-cube asks for it and compares it.
    char name[32] = {};
    drm_version version{};
    version.name = name;
    version.name_len = sizeof name - 1;
    if (ioctl_retry(device.get(), DRM_IOCTL_VERSION, &version) != 0)
        return print_error("driver version");
    print_output(" driver=");
    print_quoted(name);

    drm_mode_card_res counts{};
    if (ioctl_retry(device.get(), DRM_IOCTL_MODE_GETRESOURCES, &counts) != 0) {
        // A driver without mode setting (a render-only GPU) refuses it.
        if (errno != EOPNOTSUPP && errno != EINVAL)
            return print_error("mode resources");
        counts.count_crtcs = 0;
    }
    // Room for the ids of 32 CRTCs, as many as the kernel names today (by
    // the bits of a mask). The kernel writes as many ids as there is room
    // for and answers how many there are now: the ids beyond the room are
    // counted, never read.
    uint32_t crtc_ids[32] = {};
    constexpr uint32_t crtc_room = sizeof crtc_ids / sizeof crtc_ids[0];
    const uint32_t given = counts.count_crtcs < crtc_room ? counts.count_crtcs : crtc_room;
    drm_mode_card_res ids{};
    ids.crtc_id_ptr = reinterpret_cast<uintptr_t>(crtc_ids);
    ids.count_crtcs = given;
    if (given != 0 && ioctl_retry(device.get(), DRM_IOCTL_MODE_GETRESOURCES, &ids) != 0)
        return print_error("mode resources");
    const uint32_t crtcs = ids.count_crtcs < given ? ids.count_crtcs : given;
    if (crtcs == 0)
        print_output(" crtcs=none");
    for (uint32_t i = 0; i < crtcs; ++i) {
        drm_mode_crtc crtc{};
        crtc.crtc_id = crtc_ids[i];
        if (ioctl_retry(device.get(), DRM_IOCTL_MODE_GETCRTC, &crtc) != 0) {
            char step[32];
            std::snprintf(step, sizeof step, "crtc %u", crtc_ids[i]);
            return print_error(step);
        }
        print_crtc_state(crtc);
    }
    if (ids.count_crtcs > crtcs)
        print_output(" crtcs-unlisted=%u", ids.count_crtcs - crtcs);
    print_output("\n");
}

// ---------------------------------------------------------- framebuffer ----

void print_bitfield(const char* word, const fb_bitfield& field) {
    print_output(" %s=%u@%u%s", word, field.length, field.offset,
                 field.msb_right != 0 ? ",msb-right" : "");
}

// fb PATH id="ID" visible=WxH virtual=WxH bpp=N red=L@O green=.. blue=..
// transp=.. line_length=N memory=N bars=yes|no
void list_framebuffer_node(const char* path) {
    print_output("fb %s", path);
    Descriptor device(open(path, open_flags));
    if (!device)
        return print_error(nullptr);
    fb_fix_screeninfo fix;
    fb_var_screeninfo var;
    std::memset(&fix, 0, sizeof fix);
    std::memset(&var, 0, sizeof var);
    if (ioctl_retry(device.get(), FBIOGET_FSCREENINFO, &fix) != 0 ||
        ioctl_retry(device.get(), FBIOGET_VSCREENINFO, &var) != 0)
        return print_error("framebuffer info");
    print_output(" id=");
    print_quoted(fix.id, sizeof fix.id);
    print_output(" visible=%ux%u virtual=%ux%u bpp=%u", var.xres, var.yres, var.xres_virtual,
                 var.yres_virtual, var.bits_per_pixel);
    print_bitfield("red", var.red);
    print_bitfield("green", var.green);
    print_bitfield("blue", var.blue);
    print_bitfield("transp", var.transp);
    // Whether corvalith-io framebuffer would draw into this mode: its own test.
    VisibleArea area;
    print_output(" line_length=%u memory=%u bars=%s\n", fix.line_length, fix.smem_len,
                 accept_mode(fix, var, &area) ? "yes" : "no");
}

// ---------------------------------------------------------------- input ----

// Capability bits as EVIOCGBIT and EVIOCGPROP return them.
template <size_t Bits> struct BitSet {
    unsigned char bytes[(Bits + 7) / 8] = {};
    bool has(unsigned bit) const { return bit < Bits && (bytes[bit / 8] >> (bit % 8) & 1) != 0; }
    bool any_in(unsigned first, unsigned last) const {
        for (unsigned bit = first; bit <= last; ++bit)
            if (has(bit))
                return true;
        return false;
    }
};

struct Capabilities {
    BitSet<EV_CNT> types;
    BitSet<KEY_CNT> keys;
    BitSet<REL_CNT> relative;
    BitSet<ABS_CNT> absolute;
    BitSet<INPUT_PROP_CNT> properties;
};

// The kernel's bus numbers (BUS_*) by name; any other is printed as a number.
struct BusName {
    uint16_t bus;
    const char* name;
};
constexpr BusName bus_names[] = {
    {BUS_PCI, "pci"},         {BUS_USB, "usb"},           {BUS_BLUETOOTH, "bluetooth"},
    {BUS_VIRTUAL, "virtual"}, {BUS_ISA, "isa"},           {BUS_I8042, "i8042"},
    {BUS_RS232, "rs232"},     {BUS_GAMEPORT, "gameport"}, {BUS_I2C, "i2c"},
    {BUS_HOST, "host"},       {BUS_SPI, "spi"},           {BUS_RMI, "rmi"},
    {BUS_CEC, "cec"},
};

const char* bus_name(uint16_t bus) {
    for (const BusName& b : bus_names)
        if (b.bus == bus)
            return b.name;
    return nullptr;
}

// What the capabilities say a device has, each in one word.
struct Traits {
    bool keyboard;    // the letter, escape, enter and space keys
    bool keys;        // any other key
    bool pointer;     // relative x and y
    bool abs_xy;      // absolute x and y, single or multi-touch
    bool multi_touch; // slots of contact positions
    bool pen;         // a pen or stylus tool
    bool finger;      // a finger tool (a touchpad's)
    bool touch;       // a touch key
    bool direct;      // on the screen itself (the direct property)
    bool accelerometer;
    bool joystick; // joystick or gamepad buttons
    bool switches; // lid, jack, ...
    bool beeper;
};

Traits traits_of(const Capabilities& c) {
    const bool key = c.types.has(EV_KEY);
    const bool abs = c.types.has(EV_ABS);
    const bool multi_touch = c.absolute.has(ABS_MT_POSITION_X) && c.absolute.has(ABS_MT_POSITION_Y);
    Traits t{};
    t.keyboard = key && c.keys.has(KEY_ESC) && c.keys.has(KEY_ENTER) && c.keys.has(KEY_SPACE) &&
                 c.keys.has(KEY_A) && c.keys.has(KEY_Z);
    t.keys =
        key && (c.keys.any_in(1, BTN_MISC - 1) || c.keys.any_in(KEY_OK, BTN_TRIGGER_HAPPY - 1));
    t.pointer = c.types.has(EV_REL) && c.relative.has(REL_X) && c.relative.has(REL_Y);
    t.abs_xy = abs && ((c.absolute.has(ABS_X) && c.absolute.has(ABS_Y)) || multi_touch);
    t.multi_touch = multi_touch;
    t.pen = key && (c.keys.has(BTN_TOOL_PEN) || c.keys.has(BTN_STYLUS));
    t.finger = key && c.keys.has(BTN_TOOL_FINGER);
    t.touch = key && c.keys.has(BTN_TOUCH);
    t.direct = c.properties.has(INPUT_PROP_DIRECT);
    t.accelerometer = c.properties.has(INPUT_PROP_ACCELEROMETER);
    t.joystick = key && (c.keys.any_in(BTN_JOYSTICK, BTN_JOYSTICK + 15) ||
                         c.keys.any_in(BTN_GAMEPAD, BTN_THUMBR));
    t.switches = c.types.has(EV_SW);
    t.beeper = c.types.has(EV_SND);
    return t;
}

// The words of a device's kind, by group: in each group the first row whose
// test holds gives its word, and the groups' words are joined in this order;
// "other" when no group has one. A touch surface on the screen (direct) is a
// touchscreen even when it reports a finger tool.
struct KindWord {
    int group;
    const char* word;
    bool (*holds)(const Traits&);
};
constexpr KindWord kind_words[] = {
    {0, "keyboard", [](const Traits& t) { return t.keyboard; }},
    {0, "keys", [](const Traits& t) { return t.keys; }},
    {1, "pointer", [](const Traits& t) { return t.pointer; }},
    {2, "accelerometer", [](const Traits& t) { return t.accelerometer; }},
    {2, "tablet", [](const Traits& t) { return t.abs_xy && t.pen; }},
    {2, "touchpad,multi-touch",
     [](const Traits& t) { return t.abs_xy && t.finger && !t.direct && t.multi_touch; }},
    {2, "touchpad", [](const Traits& t) { return t.abs_xy && t.finger && !t.direct; }},
    {2, "touchscreen,multi-touch",
     [](const Traits& t) { return t.abs_xy && (t.touch || t.direct) && t.multi_touch; }},
    {2, "touchscreen", [](const Traits& t) { return t.abs_xy && (t.touch || t.direct); }},
    {2, "joystick", [](const Traits& t) { return t.joystick; }},
    {3, "switch", [](const Traits& t) { return t.switches; }},
    {4, "beeper", [](const Traits& t) { return t.beeper; }},
};

void print_kind(const Capabilities& c) {
    const Traits t = traits_of(c);
    print_output(" kind=");
    int group_done = -1;
    bool any = false;
    for (const KindWord& k : kind_words) {
        if (k.group == group_done || !k.holds(t))
            continue;
        print_output(any ? ",%s" : "%s", k.word);
        any = true;
        group_done = k.group;
    }
    if (!any)
        print_output("other");
}

// input PATH name="NAME" bus=NAME vendor=0xVVVV product=0xPPPP kind=WORDS
void list_input_node(const char* path) {
    print_output("input %s", path);
    Descriptor device(open(path, open_flags));
    if (!device)
        return print_error(nullptr);
    // The identity first: a node that is no evdev device refuses it.
    input_id id{};
    if (ioctl_retry(device.get(), EVIOCGID, &id) != 0)
        return print_error("evdev id");
    char name[256] = {};
    if (ioctl_retry(device.get(), EVIOCGNAME(sizeof name - 1), name) < 0)
        name[0] = '\0'; // a device without a name
    Capabilities c;
    if (ioctl_retry(device.get(), EVIOCGBIT(0, sizeof c.types.bytes), c.types.bytes) < 0 ||
        ioctl_retry(device.get(), EVIOCGBIT(EV_KEY, sizeof c.keys.bytes), c.keys.bytes) < 0 ||
        ioctl_retry(device.get(), EVIOCGBIT(EV_REL, sizeof c.relative.bytes), c.relative.bytes) <
            0 ||
        ioctl_retry(device.get(), EVIOCGBIT(EV_ABS, sizeof c.absolute.bytes), c.absolute.bytes) < 0)
        return print_error("evdev capabilities");
    // Older kernels have no property bits: none then.
    if (ioctl_retry(device.get(), EVIOCGPROP(sizeof c.properties.bytes), c.properties.bytes) < 0)
        std::memset(c.properties.bytes, 0, sizeof c.properties.bytes);

    print_output(" name=");
    print_quoted(name, sizeof name);
    if (const char* bus = bus_name(id.bustype))
        print_output(" bus=%s", bus);
    else
        print_output(" bus=0x%04x", static_cast<unsigned>(id.bustype));
    print_output(" vendor=0x%04x product=0x%04x", static_cast<unsigned>(id.vendor),
                 static_cast<unsigned>(id.product));
    print_kind(c);
    print_output("\n");
}

// ---------------------------------------------------------------- sound ----

// Prints " WORD=hw:C,D" for every PCM device of the card that has a stream
// of that direction. Returns 0, or -1 with errno when a request failed.
int print_pcms(int control, unsigned card, int stream, const char* word) {
    int pcm = -1;
    for (;;) {
        if (ioctl_retry(control, SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE, &pcm) != 0)
            return -1;
        if (pcm < 0)
            return 0;
        snd_pcm_info info;
        std::memset(&info, 0, sizeof info);
        info.device = static_cast<unsigned>(pcm);
        info.subdevice = 0;
        info.stream = stream;
        if (ioctl_retry(control, SNDRV_CTL_IOCTL_PCM_INFO, &info) == 0)
            print_output(" %s=hw:%u,%d", word, card, pcm);
        else if (errno != ENOENT) // ENOENT: the device has no such stream
            return -1;
    }
}

// sound PATH card=N id="ID" name="NAME" playback=hw:C,D ... capture=hw:C,D ...
void list_sound_node(const char* path) {
    print_output("sound %s", path);
    Descriptor control(open(path, open_flags));
    if (!control)
        return print_error(nullptr);
    snd_ctl_card_info card;
    std::memset(&card, 0, sizeof card);
    if (ioctl_retry(control.get(), SNDRV_CTL_IOCTL_CARD_INFO, &card) != 0)
        return print_error("card info");
    const unsigned number = static_cast<unsigned>(card.card);
    print_output(" card=%u id=", number);
    print_quoted(reinterpret_cast<const char*>(card.id), sizeof card.id);
    print_output(" name=");
    print_quoted(reinterpret_cast<const char*>(card.name), sizeof card.name);
    if (print_pcms(control.get(), number, SNDRV_PCM_STREAM_PLAYBACK, "playback") != 0 ||
        print_pcms(control.get(), number, SNDRV_PCM_STREAM_CAPTURE, "capture") != 0)
        return print_error("pcm info");
    print_output("\n");
}

} // namespace

uint64_t refresh_centihertz(uint32_t clock_khz, uint32_t htotal, uint32_t vtotal, uint32_t vscan,
                            uint32_t flags, uint32_t vrefresh) {
    uint64_t frames = uint64_t{clock_khz} * 1000 * 100; // pixels per 100 s
    uint64_t pixels = uint64_t{htotal} * vtotal;        // pixels per frame
    if (flags & DRM_MODE_FLAG_INTERLACE)
        frames *= 2;
    if (flags & DRM_MODE_FLAG_DBLSCAN)
        pixels *= 2;
    if (vscan > 1)
        pixels *= vscan;
    if (frames == 0 || pixels == 0)
        return uint64_t{vrefresh} * 100;
    return (frames + pixels / 2) / pixels;
}

int devices() {
    list_class("drm", "/dev/dri", "card", list_drm_node);
    list_class("fb", "/dev", "fb", list_framebuffer_node);
    list_class("input", "/dev/input", "event", list_input_node);
    list_class("sound", "/dev/snd", "controlC", list_sound_node);
    if (flush_output() != 0) {
        perror(output_label);
        return 1;
    }
    return 0;
}

} // namespace io
