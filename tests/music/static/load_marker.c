// A shared object that says when it is loaded: its constructor appends a line
// to the file CORVALITH_LOAD_MARKER names. The static music test offers it to
// the program as an ALSA plugin and as the C library's NSS module for
// "compat"; a static program must load it in neither role.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void say_loaded(void) {
    const char* path = getenv("CORVALITH_LOAD_MARKER");
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    static const char line[] = "loaded\n";
    ssize_t w = write(fd, line, sizeof line - 1);
    (void)w;
    close(fd);
}
