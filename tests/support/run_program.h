// Runs a built program as a child process and captures what it did, for the
// program-level tests. When CORVALITH_TEST_EMULATOR is set (a cross build run
// under user-mode emulation), its words are put in front of the command line.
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

struct ProgramRun {
    std::vector<std::string> argv;                         // argv[0] is the program path
    std::map<std::string, std::optional<std::string>> env; // set (value) or unset (nullopt)
    std::string cwd;                                       // empty: inherit
    // When >= 0: send signal_number after signal_after_ms milliseconds.
    int signal_after_ms = -1;
    int signal_number = 0;
    // When set (and signal_after_ms is not): asked every few milliseconds while
    // the child runs; signal_number is sent the first time it returns true.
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
};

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
