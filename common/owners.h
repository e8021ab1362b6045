// Compiled into the programs: owners of what they open, map and allocate. Each
// releases what it holds when it goes out of scope, or earlier through reset()
// where the order matters, and none of them changes errno: a failure can be
// reported after the release with the text of the call that failed.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

// The release of memory from malloc (free) and of a stdio stream (fclose),
// for std::unique_ptr.
struct Release {
    void operator()(void* memory) const {
        const int saved = errno;
        std::free(memory);
        errno = saved;
    }
    void operator()(FILE* stream) const {
        const int saved = errno;
        std::fclose(stream);
        errno = saved;
    }
};

// Memory from malloc (or posix_memalign), freed by its owner.
template <class T> using Allocation = std::unique_ptr<T, Release>;

// A file descriptor, closed by its owner; -1 holds nothing.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Releases what is held and takes fd.
    void reset(int fd) {
        reset();
        fd_ = fd;
    }
    void reset() {
        if (fd_ < 0)
            return;
        const int saved = errno;
        close(fd_);
        errno = saved;
        fd_ = -1;
    }

  private:
    int fd_;
};

// A memory mapping of size bytes, unmapped by its owner; MAP_FAILED holds
// nothing.
class Mapping {
  public:
    Mapping(void* address, size_t size) : address_(address), size_(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { reset(); }

    void* get() const { return address_; }
    explicit operator bool() const { return address_ != MAP_FAILED; }

    // Releases what is held and takes the mapping of size bytes at address.
    void reset(void* address, size_t size) {
        reset();
        address_ = address;
        size_ = size;
    }
    void reset() {
        if (address_ == MAP_FAILED)
            return;
        const int saved = errno;
        munmap(address_, size_);
        errno = saved;
        address_ = MAP_FAILED;
    }

  private:
    void* address_;
    size_t size_;
};

// Releases each owner in the order given, then prints label and the text of
// errno on standard error (perror). Returns 1, the status of a failed run.
template <class... Owners> int fail_after_release(const char* label, Owners&... owners) {
    (owners.reset(), ...);
    std::perror(label);
    return 1;
}
