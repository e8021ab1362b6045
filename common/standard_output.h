// Compiled into each of the programs (they share no library at run time): the
// one way they write to standard output. Every line goes through print_output
// and every flush through flush_output; both keep the errno of the first write
// that failed (a full disk, a closed pipe with SIGPIPE ignored, a terminal
// gone), so that no failure is lost whichever line met it, and a program
// reports it when it is ready to, under output_label.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>

// Label of the message for a failed write to standard output.
inline constexpr char output_label[] = "write standard output";

namespace standard_output {

// errno of the first failed write to standard output; 0: none so far.
inline int first_error = 0;

// Keeps the failure of the stdio call just made, when it is the first: the
// stream's error flag tells, errno (cleared before the call) says why. A
// stream that failed without saying why reports EIO.
inline void keep_failure() {
    if (first_error == 0 && std::ferror(stdout))
        first_error = errno != 0 ? errno : EIO;
}

} // namespace standard_output

// printf on standard output. A failed write is kept for flush_output; errno
// is left as it was.
__attribute__((format(printf, 1, 2))) inline void print_output(const char* format, ...) {
    const int saved = errno;
    errno = 0;
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    standard_output::keep_failure();
    errno = saved;
}

// Flushes standard output. Returns 0 when every write so far went through,
// else -1 with errno set to the first failure's.
inline int flush_output() {
    errno = 0;
    std::fflush(stdout);
    standard_output::keep_failure();
    if (standard_output::first_error == 0)
        return 0;
    errno = standard_output::first_error;
    return -1;
}
