// Runs a built program as a child process and captures what it did, for the
// program-level tests: at once to its end (run_program), or step by step while
// it runs (Child: read its output as it comes, look at a fake device
// meanwhile, send it a signal, then wait for it to end). When
// CORVALITH_TEST_EMULATOR is set (a cross build run under user-mode
// emulation), its words are put in front of the command line.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ProgramResult {
    int status = -1; // exit status, or -1 when the child was killed
    int signal = 0;  // terminating signal, or 0
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
};

// How the child starts. It starts with standard input on /dev/null and every
// signal at its default action, none blocked, whatever the test process
// inherited.
struct ProgramRun {
    std::vector<std::string> argv;                         // argv[0] is the program path
    std::map<std::string, std::optional<std::string>> env; // set (value) or unset (nullopt)
    std::string cwd;                                       // empty: inherit
    // run_program only. When >= 0: send signal_number after signal_after_ms
    // milliseconds.
    int signal_after_ms = -1;
    int signal_number = 0;
    // run_program only. When set (and signal_after_ms is not): asked every few
    // milliseconds while the child runs; signal_number is sent the first time
    // it returns true.
    std::function<bool()> signal_when;
    // argv[0] the child sees; empty: the program path.
    std::string arg0;
    // Descriptors among 0, 1 and 2 that the child starts with closed.
    std::vector<int> closed_descriptors;
    // Standard output is a pipe that nobody reads from: every write to it
    // fails with EPIPE (and raises SIGPIPE). Nothing is captured in out.
    bool stdout_reader_gone = false;
    // When set: standard output is this file, opened for writing (/dev/full,
    // where every write fails for want of space). Nothing is captured in out.
    std::string stdout_path;
    // When pass_fd >= 0: handed to the child as descriptor pass_as.
    int pass_fd = -1;
    int pass_as = -1;
    // The child starts with SIGPIPE ignored, as under a shell or service
    // that ignores it.
    bool sigpipe_ignored = false;
};

// A running child.
class Child {
  public:
    explicit Child(const ProgramRun& run);
    ~Child(); // kills and reaps a child still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // Reads output until standard output holds `text` (true) or the child
    // closed it or timeout_s passed (false).
    bool wait_for_output(const std::string& text, double timeout_s = 60);
    // Reads output until standard output holds `lines` newlines in all.
    bool wait_for_lines(size_t lines, double timeout_s = 60);
    // Reads output for `seconds`, or until the child closed its output.
    void read_for(double seconds);
    // Some of the child's output (standard output or error) is still open.
    bool output_open() const { return out_fd_ >= 0 || err_fd_ >= 0; }
    void send(int signal_number);
    // Closes the test's end of the child's standard output: its next write
    // there fails (EPIPE, with SIGPIPE unless ignored).
    void close_output();
    // Reads the rest of the output and reaps the child; false when it had not
    // ended after timeout_s (it is then killed). Negative: no limit.
    bool wait(double timeout_s = 60);

    std::string out, err;
    int status = -1;                     // exit status, -1 when killed by a signal
    int signal = 0;                      // terminating signal
    double started_at = 0, ended_at = 0; // monotonic seconds: before fork, after reaping
    double output_at = 0;                // when wait_for_output last succeeded

  private:
    // Reads what is there until done() holds, both pipes are closed, or the
    // deadline passes (negative: none). Returns done()'s verdict.
    bool pump(double deadline, const std::function<bool()>& done);
    int pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
};

// CLOCK_MONOTONIC in seconds.
double mono_seconds();

// Runs the child to its end, sending it a signal when the run says so.
ProgramResult run_program(const ProgramRun& run);

// Convenience: run with arguments and no environment changes.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& args);

// Reads a whole file into a string; empty optional when it cannot be opened.
std::optional<std::string> read_file(const std::string& path);

// Makes an existing directory below base whose absolute path has exactly
// `length` characters, nested in components short enough for any filesystem.
// Returns the path, or an empty string when a mkdir failed.
std::string make_directory_of_length(const std::string& base, size_t length);

// A fresh directory under TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};
