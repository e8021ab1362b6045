/* Test layer preloaded into corvalith-cube or the music driver (LD_PRELOAD):
 * a write to standard error whose text contains CORVALITH_STUCK_STDERR_TEXT
 * never returns, as when another writer of a shared pipe took the room that
 * poll had just reported: the writing thread sleeps for good. When
 * CORVALITH_STUCK_STDERR_MARK names a file, the moment the first such write
 * began (CLOCK_MONOTONIC, seconds, "%.9f\n") is written there first. Every
 * other write passes unchanged to the next layer. The C library's own writes
 * (stdio's) do not come through here, only the program's calls of write. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);

static write_fn next_write(void) {
    static write_fn next;
    if (!next)
        next = (write_fn)dlsym(RTLD_NEXT, "write");
    return next;
}

static void mark_stuck(void) {
    const char* path = getenv("CORVALITH_STUCK_STDERR_MARK");
    if (!path || !path[0])
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[64];
    const int n = snprintf(text, sizeof text, "%.9f\n", now.tv_sec + now.tv_nsec / 1e9);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return; /* a later stuck write: the first one's moment stays */
    next_write()(fd, text, (size_t)n);
    close(fd);
}

ssize_t write(int fd, const void* buf, size_t count) {
    const char* text = getenv("CORVALITH_STUCK_STDERR_TEXT");
    if (fd == STDERR_FILENO && text && text[0] && memmem(buf, count, text, strlen(text))) {
        mark_stuck();
        for (;;)
            pause();
    }
    return next_write()(fd, buf, count);
}
