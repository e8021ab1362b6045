// lab-dm-delay: puts the kernel's delay target (device mapper) over a whole
// block device, so that every request to it, read, write or flush, waits the
// given number of milliseconds before it reaches the device: a disk whose
// service time is set, not left to the emulated processor. The kernel's timer
// runs in ticks (4 ms at 250 Hz) and adds one so as never to fire early: a
// delay of 4 ms holds a request 4 to 8 ms.
//
//   lab-dm-delay DEVICE MILLISECONDS
//
// Prints the new device's node (/dev/dm-N, made by devtmpfs) and exits 0, or
// says what failed and exits 1. Needs the modules dm-mod and dm-delay.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define NAME "lab-delay"

// One request to the control device: the header, then (for a table) one
// target and its parameters.
struct request {
    struct dm_ioctl io;
    struct dm_target_spec target;
    char params[256];
};

static void prepare(struct request* r, size_t size) {
    memset(r, 0, sizeof *r);
    r->io.version[0] = DM_VERSION_MAJOR;
    r->io.data_size = size;
    r->io.data_start = sizeof r->io;
    snprintf(r->io.name, sizeof r->io.name, "%s", NAME);
}

static int call(int control, unsigned long op, const char* what, struct request* r) {
    if (ioctl(control, op, r) == 0)
        return 0;
    fprintf(stderr, "lab-dm-delay: %s: %s\n", what, strerror(errno));
    return -1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("Usage: lab-dm-delay DEVICE MILLISECONDS\n", stderr);
        return 2;
    }
    char* end = NULL;
    const unsigned long ms = strtoul(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || ms > 60000) {
        fprintf(stderr, "lab-dm-delay: not a delay in milliseconds: %s\n", argv[2]);
        return 2;
    }
    const int disk = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (disk < 0) {
        fprintf(stderr, "lab-dm-delay: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    uint64_t bytes = 0;
    if (ioctl(disk, BLKGETSIZE64, &bytes) != 0) {
        fprintf(stderr, "lab-dm-delay: %s: size: %s\n", argv[1], strerror(errno));
        return 1;
    }
    close(disk);

    const int control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        fprintf(stderr, "lab-dm-delay: /dev/mapper/control: %s\n", strerror(errno));
        return 1;
    }
    struct request r;
    prepare(&r, sizeof r.io);
    if (call(control, DM_DEV_CREATE, "create", &r) != 0)
        return 1;
    const unsigned minor_number = minor(r.io.dev);

    // The table: the whole device, its reads, writes and flushes delayed alike.
    prepare(&r, sizeof r);
    r.io.target_count = 1;
    r.target.sector_start = 0;
    r.target.length = bytes / 512;
    snprintf(r.target.target_type, sizeof r.target.target_type, "delay");
    snprintf(r.params, sizeof r.params, "%s 0 %lu", argv[1], ms);
    if (call(control, DM_TABLE_LOAD, "load the table", &r) != 0)
        return 1;
    // Resuming makes the loaded table the live one.
    prepare(&r, sizeof r.io);
    if (call(control, DM_DEV_SUSPEND, "resume", &r) != 0)
        return 1;
    close(control);

    char node[64];
    snprintf(node, sizeof node, "/dev/dm-%u", minor_number);
    for (int i = 0; i < 100 && access(node, F_OK) != 0; ++i)
        usleep(10000);
    if (access(node, F_OK) != 0) {
        fprintf(stderr, "lab-dm-delay: %s did not appear\n", node);
        return 1;
    }
    printf("%s\n", node);
    return 0;
}
