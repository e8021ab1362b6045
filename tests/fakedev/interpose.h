// What every LD_PRELOAD layer of the tests shares: reaching the next
// definition of a C library function it redefines, the open family with its
// optional mode argument, and ioctl with its one argument. The layers: tests/fakedev/drm (the
// display device), tests/fakedev/io (fake_io.c: framebuffer and input devices, the clock's phase;
// fake_nodes.c: the board's device directories), tests/fakedev/clock (the clock recorder),
// tests/emmc/fault_inject.c (the eMMC tests' faults) and tests/cube/write_guard.c (files written
// outside the test's directory). Each layer takes over only its own paths and descriptors and
// passes every other call on, so layers can be stacked.
//
// The faults a test asks of a layer are set in one grammar for all of them:
// see fault_rules.h; the settings of a layer are checked by one rule: see
// settings.h.
//
// Written in C (GNU C: statement expressions and __typeof__): the layers
// redefine C library functions, whose C++ declarations are marked noexcept.
#pragma once

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

// The definition of the C library function name that comes after this layer
// (dlsym RTLD_NEXT). A layer cannot go on without it: a missing one is
// reported on standard error (with write, which no layer redefines in a way
// that needs this lookup) and ends the process.
static inline void* interpose_lookup(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        static const char text[] = "test layer: no next definition of ";
        ssize_t ignored = write(2, text, sizeof text - 1);
        ignored = write(2, name, strlen(name));
        ignored = write(2, "\n", 1);
        (void)ignored;
        abort();
    }
    return f;
}

// The functions the layers pass on, looked up when a layer is loaded, before
// the program starts a thread: a lookup later, from a call the program makes
// while another of its threads holds the dynamic loader's lock (inside
// dlopen, as the cube's music thread is while a sound plugin loads slowly),
// would wait for that lock, and a stop would wait for the plugin. A name
// missing here is looked up at its first use.
static const char* const interpose_names[] = {"open",          "open64",     "openat",
                                              "openat64",      "close",      "ioctl",
                                              "mmap",          "mmap64",     "munmap",
                                              "read",          "write",      "poll",
                                              "fopen",         "fopen64",    "opendir",
                                              "clock_gettime", "nanosleep",  "clock_nanosleep",
                                              "fdatasync",     "ftruncate",  "lseek",
                                              "mkostemp",      "mkostemp64", "fcntl",
                                              "fcntl64",       "unlink",     "posix_memalign",
                                              "vasprintf",     "pwrite",     "pwrite64",
                                              "pread",         "pread64",    NULL};
static void* interpose_found[sizeof interpose_names / sizeof interpose_names[0]];

__attribute__((constructor)) static void interpose_look_up_all(void) {
    for (int i = 0; interpose_names[i]; ++i)
        __atomic_store_n(&interpose_found[i], dlsym(RTLD_NEXT, interpose_names[i]),
                         __ATOMIC_RELAXED);
}

// The next definition of name: from the load-time lookups, else looked up now.
static inline void* interpose_next(const char* name) {
    for (int i = 0; interpose_names[i]; ++i) {
        if (strcmp(interpose_names[i], name) != 0)
            continue;
        void* f = __atomic_load_n(&interpose_found[i], __ATOMIC_RELAXED);
        return f ? f : interpose_lookup(name);
    }
    return interpose_lookup(name);
}

// NEXT(name): the next definition of name, with name's own type, kept once
// found at each place of use: NEXT(close)(fd) calls the close this layer
// hides. Safe on any thread (the cube's music thread reads the clock too):
// two first uses at once both find the same function.
#define NEXT(name)                                                                                 \
    __extension__({                                                                                \
        static __typeof__(&name) next_##name;                                                      \
        __typeof__(&name) found = __atomic_load_n(&next_##name, __ATOMIC_RELAXED);                 \
        if (!found) {                                                                              \
            found = (__typeof__(&name))interpose_next(#name);                                      \
            __atomic_store_n(&next_##name, found, __ATOMIC_RELAXED);                               \
        }                                                                                          \
        found;                                                                                     \
    })

// Whether an open with these flags carries the mode argument: only one that
// may create a file (O_CREAT, or all the bits of O_TMPFILE).
static inline int interpose_open_has_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The body of one member of the open family (flags its last named
// parameter): the mode argument read when the flags say there is one, the
// layer asked first, then the next definition of name with the call's own
// arguments and the mode.
#define INTERPOSE_OPEN_BODY(take, name, ...)                                                       \
    mode_t mode = 0;                                                                               \
    if (interpose_open_has_mode(flags)) {                                                          \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode = va_arg(args, mode_t);                                                               \
        va_end(args);                                                                              \
    }                                                                                              \
    int result;                                                                                    \
    if (take(path, flags, mode, &result))                                                          \
        return result;                                                                             \
    return NEXT(name)(__VA_ARGS__, mode)

// INTERPOSE_OPEN(take) defines open, open64, openat and openat64. Each reads
// its mode argument when the flags say there is one (else 0) and asks the
// layer first:
//   static int take(const char* path, int flags, mode_t mode, int* result);
// which returns non-zero when the path is the layer's, with the call's result
// (a descriptor, or -1 with errno set) in *result; 0 passes the call on to the
// next definition of the same function, unchanged. take sees openat's path as
// given (relative to the directory descriptor when it does not start with /).
#define INTERPOSE_OPEN(take)                                                                       \
    int open(const char* path, int flags, ...) {                                                   \
        INTERPOSE_OPEN_BODY(take, open, path, flags);                                              \
    }                                                                                              \
    int open64(const char* path, int flags, ...) {                                                 \
        INTERPOSE_OPEN_BODY(take, open64, path, flags);                                            \
    }                                                                                              \
    int openat(int dir, const char* path, int flags, ...) {                                        \
        INTERPOSE_OPEN_BODY(take, openat, dir, path, flags);                                       \
    }                                                                                              \
    int openat64(int dir, const char* path, int flags, ...) {                                      \
        INTERPOSE_OPEN_BODY(take, openat64, dir, path, flags);                                     \
    }

// INTERPOSE_IOCTL(take) defines ioctl. It reads the request's one argument
// (a pointer, or a number passed in its place) and asks the layer first:
//   static int take(int fd, unsigned long request, void* arg, int* result);
// which returns non-zero when it answered the call, with the result (0 or
// more, or -1 with errno set) in *result; 0 passes the call on to the next
// definition, unchanged.
#define INTERPOSE_IOCTL(take)                                                                      \
    int ioctl(int fd, unsigned long request, ...) {                                                \
        va_list args;                                                                              \
        va_start(args, request);                                                                   \
        void* arg = va_arg(args, void*);                                                           \
        va_end(args);                                                                              \
        int result;                                                                                \
        if (take(fd, request, arg, &result))                                                       \
            return result;                                                                         \
        return NEXT(ioctl)(fd, request, arg);                                                      \
    }
