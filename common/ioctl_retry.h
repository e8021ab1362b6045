// Compiled into corvalith-cube and corvalith-io: a device request that a
// signal cut short is sent again. A stop signal only sets the stop flag; the
// program looks at it between requests, never inside one, so a request is
// repeated until the kernel answers it.
#pragma once

#include <cerrno>
#include <sys/ioctl.h>

// ioctl, repeated for as long as a signal interrupts it (EINTR). Returns the
// last result: 0 or more, or negative with errno set.
inline int ioctl_retry(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = ioctl(fd, request, arg);
    } while (result < 0 && errno == EINTR);
    return result;
}
