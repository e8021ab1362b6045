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
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef FILE* (*fopen_fn)(const char*, const char*);
typedef int (*openat_fn)(int, const char*, int, ...);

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
    openat_fn next = (openat_fn)dlsym(RTLD_NEXT, "openat");
    if (!next)
        return;
    int fd = next(AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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

static FILE* guarded_fopen(const char* name, const char* path, const char* mode) {
    if (refused(path, mode_creates(mode))) {
        errno = EACCES;
        return NULL;
    }
    fopen_fn next = (fopen_fn)dlsym(RTLD_NEXT, name);
    if (!next) {
        errno = ENOSYS;
        return NULL;
    }
    return next(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
    return guarded_fopen("fopen", path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    return guarded_fopen("fopen64", path, mode);
}

static int guarded_openat(const char* name, int dir, const char* path, int flags, mode_t mode) {
    if (refused(path, flags_create(flags))) {
        errno = EACCES;
        return -1;
    }
    openat_fn next = (openat_fn)dlsym(RTLD_NEXT, name);
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(dir, path, flags, mode);
}

static int guarded_open(const char* name, const char* path, int flags, mode_t mode) {
    if (refused(path, flags_create(flags))) {
        errno = EACCES;
        return -1;
    }
    int (*next)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(path, flags, mode);
}

static mode_t mode_argument(int flags, va_list args) {
    return flags_create(flags) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return guarded_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return guarded_open("open64", path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return guarded_openat("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return guarded_openat("openat64", dir, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
