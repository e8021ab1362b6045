/* Test layer preloaded into corvalith-cube (LD_PRELOAD): every malloc of
 * exactly CORVALITH_FAIL_MALLOC bytes fails with ENOMEM, as when the board's
 * memory runs out; every other passes to the next layer. A value that is not
 * a positive decimal number ends the program, naming it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef void* (*malloc_fn)(size_t);

static malloc_fn next_malloc;
static int resolving;
static size_t failing; /* 0: none */

static void refuse(const char* text) {
    static const char head[] = "failing_malloc: CORVALITH_FAIL_MALLOC is not a size: ";
    ssize_t ignored = write(2, head, sizeof head - 1);
    ignored = write(2, text, strlen(text));
    ignored = write(2, "\n", 1);
    (void)ignored;
    _exit(2);
}

/* Resolved and read when the layer is loaded, before the program starts a
 * thread. */
__attribute__((constructor)) static void set_up(void) {
    const char* text = getenv("CORVALITH_FAIL_MALLOC");
    if (text == NULL)
        return;
    char* end = NULL;
    errno = 0;
    const unsigned long long size = strtoull(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || size == 0)
        refuse(text);
    failing = (size_t)size;
}

void* malloc(size_t size) {
    if (!next_malloc) {
        if (resolving)
            return NULL; /* the lookup itself asked for memory */
        resolving = 1;
        next_malloc = (malloc_fn)dlsym(RTLD_NEXT, "malloc");
        resolving = 0;
        if (!next_malloc)
            abort();
    }
    if (failing != 0 && size == failing) {
        errno = ENOMEM;
        return NULL;
    }
    return next_malloc(size);
}
