// Scratch filesystems for the program tests of corvalith-emmc: a tmpfs of an
// exact size, and an ext4 image on a loop device (its backing file on a tmpfs
// of its own). Each owner undoes everything it made when it goes, in reverse
// order, whether or not the set-up got all the way.
#pragma once

#include "run_program.h"

#include <cstdint>
#include <string>

// Why a scratch filesystem is not there: the machine forbids mounting (the
// tests then skip), or the set-up failed (the tests then fail).
struct ScratchStatus {
    bool ready = false;
    bool forbidden = false;
    std::string message;
};

// A tmpfs of exactly size_bytes (a multiple of the page size) mounted on a
// fresh directory; read_only mounts it read-only; inodes > 0 sets its number
// of inodes (else the kernel's default).
class TmpfsMount {
  public:
    explicit TmpfsMount(uint64_t size_bytes, bool read_only = false, uint64_t inodes = 0);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    const ScratchStatus& status() const { return status_; }
    const std::string& path() const { return dir_.path(); }

  private:
    TempDir dir_;
    bool mounted_ = false;
    ScratchStatus status_;
};

// An ext4 filesystem of image_bytes in a sparse image file that lives on a
// tmpfs of backing_bytes, attached to a free loop device and mounted with
// discard (freed blocks go back to the backing tmpfs). A backing tmpfs
// smaller than the image makes the device run out of room under the
// filesystem. With available_bytes >= 0 the blocks reserved for the superuser
// are tuned so that f_bavail * f_frsize is exactly available_bytes.
struct Ext4Options {
    uint64_t image_bytes = 1ull << 30;
    uint64_t backing_bytes = 1200ull << 20;
    int64_t available_bytes = -1;
    bool journal = true;
};

class LoopExt4 {
  public:
    explicit LoopExt4(const Ext4Options& options);
    ~LoopExt4();
    LoopExt4(const LoopExt4&) = delete;
    LoopExt4& operator=(const LoopExt4&) = delete;

    const ScratchStatus& status() const { return status_; }
    const std::string& path() const { return mount_dir_.path(); }

  private:
    int truncate_image(const std::string& image, uint64_t bytes);
    bool attach(const std::string& image);
    bool mount_image();
    void unmount_image();

    TmpfsMount backing_;
    TempDir mount_dir_;
    int loop_fd_ = -1;
    std::string loop_device_;
    bool mounted_ = false;
    ScratchStatus status_;
};

// A second view of a mounted directory: a bind mount of base on a fresh
// directory, or an overlay whose lower, upper and work directories are made
// in base (the upper one named upper_name, by default "upper layer", with a
// blank, which the kernel escapes in /proc/self/mountinfo; a comma or a
// backslash in it the overlay escapes as well). A relative overlay is mounted
// from base with its directories named relative to it, and keeps them so in
// /proc/self/mountinfo. Unmounted when the owner goes, which must be before
// base's own filesystem goes.
enum class ViewKind { bind, overlay, relative_overlay };

class MountView {
  public:
    MountView(ViewKind kind, const std::string& base,
              const std::string& upper_name = "upper layer");
    ~MountView();
    MountView(const MountView&) = delete;
    MountView& operator=(const MountView&) = delete;

    const ScratchStatus& status() const { return status_; }
    const std::string& path() const { return dir_.path(); }

  private:
    // Mounts the overlay from inside base; 0, or -1 with errno set.
    int mount_from(const std::string& base, const std::string& options);

    TempDir dir_;
    bool mounted_ = false;
    ScratchStatus status_;
};

// Runs a shell command line, returning its exit status (-1 when it could not
// be started or was killed) and putting its combined output in output.
int run_tool(const std::string& command_line, std::string* output);
