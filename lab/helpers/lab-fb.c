// lab-fb: reads and paints a framebuffer device for the lab's checks.
//
//   lab-fb DEVICE info         print the geometry and pixel format
//   lab-fb DEVICE paint SEED   fill the whole framebuffer memory with a pattern
//   lab-fb DEVICE verify SEED  check that the whole memory holds that pattern
//   lab-fb DEVICE bars         check that every visible pixel holds the colour
//                              bar of its column, in the device's format
//
// verify and bars print "ok" or what differs (offset, expected, got) and exit 1
// on a difference. The memory is read through a mapping into a private copy.
#include <fcntl.h>
#include <linux/fb.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

struct Fb {
    int fd;
    struct fb_fix_screeninfo fix;
    struct fb_var_screeninfo var;
    uint8_t* mem;
};

static int fb_open(const char* path, struct Fb* fb) {
    fb->fd = open(path, O_RDWR);
    if (fb->fd < 0) {
        perror(path);
        return -1;
    }
    if (ioctl(fb->fd, FBIOGET_FSCREENINFO, &fb->fix) != 0 ||
        ioctl(fb->fd, FBIOGET_VSCREENINFO, &fb->var) != 0) {
        perror("lab-fb: screen info");
        return -1;
    }
    fb->mem = mmap(NULL, fb->fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fb->fd, 0);
    if (fb->mem == MAP_FAILED) {
        perror("lab-fb: mmap");
        return -1;
    }
    return 0;
}

static uint8_t pattern_byte(uint64_t* state) {
    // xorshift64*: a pattern that no program draws by chance.
    *state ^= *state >> 12;
    *state ^= *state << 25;
    *state ^= *state >> 27;
    return (uint8_t)((*state * 0x2545F4914F6CDD1DULL) >> 56);
}

// The intensity v (0..255) in a colour field, to the nearest step.
static uint32_t field_bits(uint32_t v, const struct fb_bitfield* f) {
    if (f->length == 0 || f->length > 8)
        return 0;
    const uint32_t top = (1u << f->length) - 1;
    return ((v * top + 127) / 255) << f->offset;
}

static const uint32_t bar_rgb[8][3] = {
    {255, 255, 255}, {255, 220, 0}, {0, 220, 220}, {0, 200, 70},
    {220, 0, 190},   {220, 35, 35}, {25, 70, 220}, {0, 0, 0},
};

int main(int argc, char** argv) {
    if (argc < 3) {
        fputs("Usage: lab-fb DEVICE info | paint SEED | verify SEED | bars\n", stderr);
        return 2;
    }
    struct Fb fb;
    if (fb_open(argv[1], &fb) != 0)
        return 1;
    const size_t size = fb.fix.smem_len;
    const char* what = argv[2];

    if (strcmp(what, "info") == 0) {
        printf("%ux%u bpp=%u line=%u smem=%u offset=%u,%u red=%u/%u green=%u/%u blue=%u/%u "
               "transp=%u/%u type=%u visual=%u\n",
               fb.var.xres, fb.var.yres, fb.var.bits_per_pixel, fb.fix.line_length, fb.fix.smem_len,
               fb.var.xoffset, fb.var.yoffset, fb.var.red.offset, fb.var.red.length,
               fb.var.green.offset, fb.var.green.length, fb.var.blue.offset, fb.var.blue.length,
               fb.var.transp.offset, fb.var.transp.length, fb.fix.type, fb.fix.visual);
        return 0;
    }
    if ((strcmp(what, "paint") == 0 || strcmp(what, "verify") == 0) && argc == 4) {
        uint64_t state = strtoull(argv[3], NULL, 10) * 2654435761u + 1;
        if (strcmp(what, "paint") == 0) {
            uint8_t* copy = malloc(size);
            for (size_t i = 0; i < size; ++i)
                copy[i] = pattern_byte(&state);
            memcpy(fb.mem, copy, size);
            free(copy);
            puts("painted");
            return 0;
        }
        uint8_t* copy = malloc(size);
        memcpy(copy, fb.mem, size);
        size_t wrong = 0, first = 0;
        uint8_t want_first = 0;
        for (size_t i = 0; i < size; ++i) {
            const uint8_t want = pattern_byte(&state);
            if (copy[i] != want) {
                if (wrong++ == 0) {
                    first = i;
                    want_first = want;
                }
            }
        }
        if (wrong == 0) {
            puts("ok");
            return 0;
        }
        printf("%zu of %zu bytes differ from the painted pattern; first at offset %zu "
               "(row %zu): expected 0x%02x, got 0x%02x\n",
               wrong, size, first, first / fb.fix.line_length, want_first, copy[first]);
        return 1;
    }
    if (strcmp(what, "bars") == 0) {
        const uint32_t bytes = fb.var.bits_per_pixel / 8;
        const size_t origin = (size_t)fb.var.yoffset * fb.fix.line_length + fb.var.xoffset * bytes;
        uint8_t* copy = malloc(size);
        memcpy(copy, fb.mem, size);
        size_t wrong = 0;
        char first[200] = "";
        for (uint32_t y = 0; y < fb.var.yres; ++y) {
            for (uint32_t x = 0; x < fb.var.xres; ++x) {
                const uint32_t bar = (uint32_t)(8ull * x / fb.var.xres);
                uint32_t want = field_bits(bar_rgb[bar][0], &fb.var.red) |
                                field_bits(bar_rgb[bar][1], &fb.var.green) |
                                field_bits(bar_rgb[bar][2], &fb.var.blue);
                if (fb.var.transp.length >= 1 && fb.var.transp.length <= 8 &&
                    fb.var.transp.offset + fb.var.transp.length <= fb.var.bits_per_pixel)
                    want |= field_bits(255, &fb.var.transp);
                const uint8_t* p = copy + origin + (size_t)y * fb.fix.line_length + x * bytes;
                uint32_t got = 0;
                for (uint32_t b = 0; b < bytes; ++b)
                    got |= (uint32_t)p[b] << (8 * b);
                if (bytes < 4)
                    want &= (1u << (8 * bytes)) - 1;
                if (got != want && wrong++ == 0)
                    snprintf(first, sizeof first,
                             "pixel (%u,%u) of bar %u: expected 0x%08x, got 0x%08x", x, y, bar,
                             want, got);
            }
        }
        if (wrong == 0) {
            printf("ok %ux%u bpp=%u\n", fb.var.xres, fb.var.yres, fb.var.bits_per_pixel);
            return 0;
        }
        printf("%zu visible pixels are not their bar's value; first %s\n", wrong, first);
        return 1;
    }
    fputs("lab-fb: unknown command\n", stderr);
    return 2;
}
