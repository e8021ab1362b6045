#include "output.h"

#include <cerrno>
#include <cstdio>

namespace {

int first_error = 0; // errno of the first failed write; 0: none

} // namespace

void note_standard_output() {
    if (first_error == 0 && std::ferror(stdout))
        first_error = errno != 0 ? errno : EIO;
}

int finish_standard_output() {
    std::fflush(stdout);
    note_standard_output();
    if (first_error == 0)
        return 0;
    errno = first_error;
    return -1;
}
