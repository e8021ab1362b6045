// A running corvalith-io for the tests that act while it runs: read its output
// as it comes, look at the fake device meanwhile, send it a signal, then wait
// for it to end. Under a cross build the emulator named by
// CORVALITH_TEST_EMULATOR is put in front of the command line.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ChildSetup {
    std::vector<std::string> argv;          // argv[0] is the program path
    std::map<std::string, std::string> env; // variables set for the child
    std::vector<int> closed;                // standard descriptors closed in the child
    int pass_fd = -1;                       // handed to the child as descriptor pass_as
    int pass_as = -1;
    bool stdout_reader_gone = false; // stdout a pipe whose read end is closed
    std::string stdout_path;         // when set, stdout is this file (e.g. /dev/full)
    bool sigpipe_ignored = false;    // the child starts with SIGPIPE ignored, as
                                     // under a shell or service that ignores it
};

class Child {
  public:
    explicit Child(const ChildSetup& setup);
    ~Child(); // kills and reaps a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // Reads output until standard output holds `text` (true) or the child
    // closed it or timeout_s passed (false).
    bool wait_for_output(const std::string& text, double timeout_s = 60);
    // Reads output until standard output holds `lines` newlines in all.
    bool wait_for_lines(size_t lines, double timeout_s = 60);
    void send(int signal_number);
    // Closes the test's end of the child's standard output: its next write
    // there fails (EPIPE, with SIGPIPE unless ignored).
    void close_output();
    // Reads the rest of the output and reaps the child; false when it had not
    // ended after timeout_s (it is then killed).
    bool wait(double timeout_s = 60);

    std::string out, err;
    int status = -1;                     // exit status, -1 when killed by a signal
    int signal = 0;                      // terminating signal
    double started_at = 0, ended_at = 0; // monotonic seconds: before fork, after reaping
    double output_at = 0;                // when wait_for_output last succeeded

  private:
    bool pump(double deadline, bool (*done)(const Child&, const void*), const void* arg);
    int pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
};

// CLOCK_MONOTONIC in seconds.
double mono_seconds();
