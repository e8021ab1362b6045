// Compiled into the programs (they share no library at run time): the check
// that what they printed really left the program, and the label of its
// message. corvalith-cube keeps the first failure's errno itself (output.h).
#pragma once

#include <cerrno>
#include <cstdio>

// Label of the message for a failed write to standard output.
inline constexpr char output_label[] = "write standard output";

// Flushes standard output. Returns 0, or -1 with errno set when this or an
// earlier write to it failed (a full disk, a closed pipe with SIGPIPE ignored,
// a terminal gone). A stream marked failed by an earlier write whose errno is
// lost by now reports EIO rather than whatever errno holds.
inline int flush_output() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    if (errno == 0)
        errno = EIO;
    return -1;
}
