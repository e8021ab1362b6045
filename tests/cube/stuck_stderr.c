/* Test layer preloaded into corvalith-cube (LD_PRELOAD): a write to standard
 * error whose text contains CORVALITH_STUCK_STDERR_TEXT never returns, as when
 * another writer of a shared pipe took the room that poll had just reported:
 * the writing thread sleeps for good. Every other write passes unchanged to
 * the next layer. The C library's own writes (stdio's) do not come through
 * here, only the program's calls of write. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);

ssize_t write(int fd, const void* buf, size_t count) {
    const char* text = getenv("CORVALITH_STUCK_STDERR_TEXT");
    if (fd == STDERR_FILENO && text && text[0] && memmem(buf, count, text, strlen(text)))
        for (;;)
            pause();
    static write_fn next;
    if (!next)
        next = (write_fn)dlsym(RTLD_NEXT, "write");
    return next(fd, buf, count);
}
