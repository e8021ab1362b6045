// lab-mixer: sets an integer control of sound card 0, such as the loopback's
// "PCM Rate Shift 100000", on every device and substream that has it.
//
//   lab-mixer NAME VALUE
//
// Prints "set N" (the number of controls set, each of whose first value is
// then VALUE as read back). Exit status 0 when at least one was set, 1 when
// none exists or one could not be set.
#include <errno.h>
#include <fcntl.h>
#include <sound/asound.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do
        r = ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("Usage: lab-mixer NAME VALUE\n", stderr);
        return 2;
    }
    const char* name = argv[1];
    const long value = atol(argv[2]);
    const int fd = open("/dev/snd/controlC0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror("lab-mixer: /dev/snd/controlC0");
        return 1;
    }
    struct snd_ctl_elem_list list;
    memset(&list, 0, sizeof list);
    if (xioctl(fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) != 0) {
        perror("lab-mixer: list controls");
        return 1;
    }
    const unsigned count = list.count;
    struct snd_ctl_elem_id* ids = calloc(count ? count : 1, sizeof *ids);
    list.space = count;
    list.pids = ids;
    if (!ids || xioctl(fd, SNDRV_CTL_IOCTL_ELEM_LIST, &list) != 0) {
        perror("lab-mixer: list controls");
        return 1;
    }
    unsigned set = 0;
    for (unsigned i = 0; i < list.used; ++i) {
        if (strcmp((const char*)ids[i].name, name) != 0)
            continue;
        struct snd_ctl_elem_value v;
        memset(&v, 0, sizeof v);
        v.id = ids[i];
        v.value.integer.value[0] = value;
        if (xioctl(fd, SNDRV_CTL_IOCTL_ELEM_WRITE, &v) != 0) {
            fprintf(stderr, "lab-mixer: set %s (device %u, substream %u): %s\n", name,
                    ids[i].device, ids[i].subdevice, strerror(errno));
            return 1;
        }
        memset(&v.value, 0, sizeof v.value);
        if (xioctl(fd, SNDRV_CTL_IOCTL_ELEM_READ, &v) != 0 || v.value.integer.value[0] != value) {
            fprintf(stderr, "lab-mixer: %s (device %u, substream %u) did not take %ld\n", name,
                    ids[i].device, ids[i].subdevice, value);
            return 1;
        }
        ++set;
    }
    printf("set %u\n", set);
    if (set == 0) {
        fprintf(stderr, "lab-mixer: card 0 has no control \"%s\"\n", name);
        return 1;
    }
    return 0;
}
