// lab-stall.so: preloaded into a dynamic program under test, holds it still
// at a chosen request so that the lab can look at the device meanwhile.
//
//   LAB_STALL_REQUEST=NUMBER  the request (ioctl number, C notation) to stall at
//   LAB_STALL_MARK=FILE       created when the program reaches that request
//   LAB_STALL_UNTIL=FILE      the request goes on once this file exists (at
//                             most 60 s later)
//
// Only the first call of that request is held; every call goes on unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    static int held;
    if (!real)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const char* number = getenv("LAB_STALL_REQUEST");
    const char* mark = getenv("LAB_STALL_MARK");
    const char* until = getenv("LAB_STALL_UNTIL");
    if (!held && number && mark && until && strtoul(number, NULL, 0) == request) {
        held = 1;
        const int saved = errno;
        close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        for (int i = 0; i < 6000 && access(until, F_OK) != 0; ++i)
            usleep(10000);
        errno = saved;
    }
    return real(fd, request, arg);
}
