// lab-uinput: a virtual input device (keys and relative axes) made with uinput.
// On start it creates the device and prints its event node (/dev/input/eventN);
// then it follows one command per line on standard input:
//
//   ev TYPE CODE VALUE   send one input record, exactly as given
//   sleep MILLISECONDS   wait
//   unplug [PID]         destroy the device; with PID, wait for that process to
//                        end and print "exit_after_ms MS", the time from the
//                        destruction to its end (or "still_running" after 5 s)
//
// At the end of its input the device is destroyed if it still exists.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// 1 while the process exists and has not ended (a zombie has ended).
static int process_running(long pid) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* close_paren = strrchr(buf, ')');
    return close_paren && close_paren[1] == ' ' && close_paren[2] != 'Z' && close_paren[2] != 'X';
}

int main(void) {
    const int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("lab-uinput: /dev/uinput");
        return 1;
    }
    static const int keys[] = {KEY_A, KEY_B, KEY_ENTER, KEY_LEFTSHIFT, BTN_LEFT};
    static const int rels[] = {REL_X, REL_Y, REL_WHEEL};
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i)
        ioctl(fd, UI_SET_KEYBIT, keys[i]);
    ioctl(fd, UI_SET_EVBIT, EV_REL);
    for (size_t i = 0; i < sizeof rels / sizeof rels[0]; ++i)
        ioctl(fd, UI_SET_RELBIT, rels[i]);
    struct uinput_setup setup;
    memset(&setup, 0, sizeof setup);
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1d6b;
    setup.id.product = 0x0104;
    strcpy(setup.name, "lab virtual keys and pointer");
    if (ioctl(fd, UI_DEV_SETUP, &setup) != 0 || ioctl(fd, UI_DEV_CREATE) != 0) {
        perror("lab-uinput: create");
        return 1;
    }
    char sysname[64] = "";
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0) {
        perror("lab-uinput: sysname");
        return 1;
    }
    char dir[128], node[300] = "";
    snprintf(dir, sizeof dir, "/sys/class/input/%s", sysname);
    for (int tries = 0; tries < 500 && node[0] == '\0'; ++tries) {
        DIR* d = opendir(dir);
        struct dirent* e;
        while (d && (e = readdir(d)))
            if (strncmp(e->d_name, "event", 5) == 0)
                snprintf(node, sizeof node, "/dev/input/%s", e->d_name);
        if (d)
            closedir(d);
        struct stat st;
        if (node[0] && stat(node, &st) != 0)
            node[0] = '\0';
        if (node[0] == '\0')
            usleep(10000);
    }
    if (node[0] == '\0') {
        fprintf(stderr, "lab-uinput: no event node for %s\n", sysname);
        return 1;
    }
    printf("%s\n", node);
    fflush(stdout);

    int live = 1;
    char line[128];
    while (fgets(line, sizeof line, stdin)) {
        unsigned type, code;
        int value;
        long arg;
        if (sscanf(line, "ev %u %u %d", &type, &code, &value) == 3) {
            struct input_event ev;
            memset(&ev, 0, sizeof ev);
            ev.type = (unsigned short)type;
            ev.code = (unsigned short)code;
            ev.value = value;
            if (write(fd, &ev, sizeof ev) != (ssize_t)sizeof ev) {
                perror("lab-uinput: write");
                return 1;
            }
        } else if (sscanf(line, "sleep %ld", &arg) == 1) {
            usleep((useconds_t)arg * 1000);
        } else if (strncmp(line, "unplug", 6) == 0) {
            ioctl(fd, UI_DEV_DESTROY);
            live = 0;
            const double gone = now();
            if (sscanf(line, "unplug %ld", &arg) == 1) {
                while (process_running(arg) && now() - gone < 5.0)
                    usleep(2000);
                if (process_running(arg))
                    puts("still_running");
                else
                    printf("exit_after_ms %.1f\n", (now() - gone) * 1000.0);
                fflush(stdout);
            }
        }
    }
    if (live)
        ioctl(fd, UI_DEV_DESTROY);
    close(fd);
    return 0;
}
