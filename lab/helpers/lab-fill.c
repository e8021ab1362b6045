// lab-fill: leaves exactly the given number of bytes available to unprivileged
// users on the filesystem of a directory, by growing or shrinking one filler
// file (DIRECTORY/.lab-filler) until statvfs reports that amount.
//
//   lab-fill DIRECTORY BYTES
//   lab-fill DIRECTORY          only print what is available
//   lab-fill DIRECTORY all      take every free block, the superuser's reserve
//                               included (as root), while others write there too
//
// Prints "available N" and exits 0 when it got there, 1 otherwise.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static int64_t available(const char* dir) {
    struct statvfs st;
    if (statvfs(dir, &st) != 0)
        return -1;
    return (int64_t)st.f_bavail * (int64_t)st.f_frsize;
}

int main(int argc, char** argv) {
    if (argc == 2) {
        const int64_t avail = available(argv[1]);
        if (avail < 0) {
            perror("statvfs");
            return 1;
        }
        printf("available %lld\n", (long long)avail);
        return 0;
    }
    if (argc != 3) {
        fputs("Usage: lab-fill DIRECTORY [BYTES]\n", stderr);
        return 2;
    }
    const int64_t target = strtoll(argv[2], NULL, 10);
    char path[4096];
    snprintf(path, sizeof path, "%s/.lab-filler", argv[1]);
    const int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    if (strcmp(argv[2], "all") == 0) {
        // Allocate in ever smaller pieces until not even one block is left.
        struct statvfs st;
        if (statvfs(argv[1], &st) != 0) {
            perror("statvfs");
            return 1;
        }
        int64_t piece = (int64_t)st.f_bfree * (int64_t)st.f_frsize;
        while (piece >= 4096) {
            struct stat fs;
            fstat(fd, &fs);
            if (fallocate(fd, 0, fs.st_size, piece) == 0)
                continue;
            if (errno != ENOSPC) {
                perror("fallocate");
                return 1;
            }
            piece /= 2;
        }
        close(fd);
        printf("available %lld\n", (long long)available(argv[1]));
        return 0;
    }
    int64_t avail = 0;
    for (int round = 0; round < 40; ++round) {
        fsync(fd);
        sync();
        avail = available(argv[1]);
        if (avail < 0) {
            perror("statvfs");
            return 1;
        }
        if (avail == target)
            break;
        struct stat st;
        fstat(fd, &st);
        if (avail > target) {
            if (fallocate(fd, 0, st.st_size, avail - target) != 0) {
                perror("fallocate");
                return 1;
            }
        } else {
            const int64_t shrink = target - avail;
            if (ftruncate(fd, st.st_size > shrink ? st.st_size - shrink : 0) != 0) {
                perror("ftruncate");
                return 1;
            }
        }
    }
    close(fd);
    printf("available %lld\n", (long long)avail);
    return avail == target ? 0 : 1;
}
