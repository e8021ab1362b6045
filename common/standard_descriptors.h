// Compiled into each of the programs (they share no library at run time).
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that no
// file or device the program opens later can take one of them and receive its
// output (a banner written into screen memory, result lines into a test file).
// Call it first thing in main. Returns 0, or -1 with errno set when one stays
// closed.
inline int open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is fd: the ones below it are open.
        const int opened = open("/dev/null", O_RDWR);
        if (opened < 0)
            return -1;
        if (opened != fd) {
            close(opened);
            errno = EBADF;
            return -1;
        }
    }
    return 0;
}
