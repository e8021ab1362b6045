/* Test layer preloaded into corvalith-cube (LD_PRELOAD): every open that would
 * create or truncate a file outside the directory CORVALITH_WRITE_GUARD_DIR is
 * refused with EACCES and its path appended, one line each, to the file
 * CORVALITH_WRITE_GUARD_LOG. A test thus sees every file a run tried to write
 * elsewhere, and nothing outside that directory is written even by a program
 * that tries.
 *
 * Covered: fopen in a writing or appending mode, and open, openat and creat
 * with O_CREAT or O_TRUNC. Other opens (devices, reading) pass unchanged to
 * the next layer. */
#define _GNU_SOURCE
#include "../fakedev/interpose.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int inside_allowed(const char* path) {
    const char* dir = getenv("CORVALITH_WRITE_GUARD_DIR");
    if (!dir || !dir[0] || !path)
        return 0;
    const size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && path[n] == '/';
}

/* Appends the path to the log with the next layer's openat, so that the log
 * itself is never refused. */
static void log_refused(const char* path) {
    const char* log = getenv("CORVALITH_WRITE_GUARD_LOG");
    if (!log || !log[0])
        return;
    int fd = NEXT(openat)(AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t w = write(fd, path, strlen(path));
    w = write(fd, "\n", 1);
    (void)w;
    close(fd);
}

/* 1 when the open must be refused (and has been logged). */
static int refused(const char* path, int creates) {
    if (!creates || inside_allowed(path))
        return 0;
    log_refused(path);
    return 1;
}

static int mode_creates(const char* mode) {
    return mode && (strchr(mode, 'w') != NULL || strchr(mode, 'a') != NULL);
}

static int flags_create(int flags) {
    return (flags & (O_CREAT | O_TRUNC)) != 0;
}

FILE* fopen(const char* path, const char* mode) {
    if (refused(path, mode_creates(mode))) {
        errno = EACCES;
        return NULL;
    }
    return NEXT(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    if (refused(path, mode_creates(mode))) {
        errno = EACCES;
        return NULL;
    }
    return NEXT(fopen64)(path, mode);
}

/* An open that would create or truncate a file outside the directory is
 * refused here; every other open goes on. */
static int take_refused(const char* path, int flags, mode_t mode, int* result) {
    (void)mode;
    if (!refused(path, flags_create(flags)))
        return 0;
    errno = EACCES;
    *result = -1;
    return 1;
}

INTERPOSE_OPEN(take_refused)

int creat(const char* path, mode_t mode) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
