// The programs' one way to standard output (common/standard_output.h): a
// failure is kept until the program reports it, and when writes fail more
// than once the report names the first failure, not the last.
#include "standard_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Standard output on another file for as long as the owner lives; the test's
// own output goes to the real one again afterwards.
class StdoutOn {
  public:
    explicit StdoutOn(int fd) : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        dup2(fd, STDOUT_FILENO);
    }
    ~StdoutOn() {
        std::fflush(stdout);
        std::clearerr(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutOn(const StdoutOn&) = delete;
    StdoutOn& operator=(const StdoutOn&) = delete;

  private:
    int saved_;
};

TEST(StandardOutput, TwoFailuresInARowReportTheFirst) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << std::strerror(errno);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0) << std::strerror(errno);
    close(pipe_ends[0]); // no reader: EPIPE, once SIGPIPE is ignored
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);

    int first_result = 0, first_errno = 0, second_result = 0, second_errno = 0;
    {
        StdoutOn on_full(full); // a full disk: ENOSPC
        print_output("the title\n");
        first_result = flush_output();
        first_errno = errno;
    }
    {
        StdoutOn on_pipe(pipe_ends[1]); // then a reader gone: EPIPE
        print_output("a result line\n");
        errno = 0;
        second_result = flush_output();
        second_errno = errno;
    }
    sigaction(SIGPIPE, &previous, nullptr);
    close(full);
    close(pipe_ends[1]);

    EXPECT_EQ(first_result, -1);
    EXPECT_EQ(first_errno, ENOSPC) << std::strerror(first_errno);
    EXPECT_EQ(second_result, -1);
    EXPECT_EQ(second_errno, ENOSPC) << "the message would name " << std::strerror(second_errno);
}

} // namespace
