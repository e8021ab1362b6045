/*
 * Sets up and tears down scratch filesystems for tests, and runs shell tools with their output
 * captured. Each constructor works step by step and stops at the first failure, leaving the reason
 * in status_. mounted_ is set only once a mount has succeeded, so the destructor unmounts exactly
 * what was mounted. LoopExt4 builds a chain: a backing tmpfs, a sparse image file, mkfs, a loop
 * device, then the mount. When asked for an exact free space, it also unmounts, runs tune2fs and
 * mounts again.
 */
#include "scratch_mounts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads errno at the moment of the call, so it must come before any call that could change errno.
std::string system_error(const std::string& label) {
    return label + ": " + std::strerror(errno);
}

// Records a failed mount: EPERM (and no root) means the machine forbids it.
void mount_failed(ScratchStatus* status, const std::string& what) {
    // Not being root counts as forbidden whatever the errno, so an unprivileged run reporting
    // EACCES or EINVAL still leads the tests to skip.
    status->forbidden = errno == EPERM || geteuid() != 0;
    status->message = system_error("mount " + what);
}

// If the plain unmount fails, for instance because something still has a file open there, a lazy
// detach releases the mount once it is no longer in use.
void unmount(const std::string& dir) {
    if (umount2(dir.c_str(), 0) != 0)
        umount2(dir.c_str(), MNT_DETACH);
}

} // namespace

int run_tool(const std::string& command_line, std::string* output) {
    output->clear();
    // Sends stderr into the pipe too, so that failure messages end up in output.
    std::string full = command_line + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) {
        *output = system_error("popen");
        return -1;
    }
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output->append(chunk, got);
    int status = pclose(pipe);
    // Death by a signal, or a failed pclose, gives -1; otherwise the result is the exit code, 0 to
    // 255.
    if (status < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TmpfsMount::TmpfsMount(uint64_t size_bytes, bool read_only, uint64_t inodes) {
    // An empty path means TempDir could not create the directory.
    if (dir_.path().empty()) {
        status_.message = "cannot make a mount point";
        return;
    }
    std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
    if (inodes > 0)
        options += ",nr_inodes=" + std::to_string(inodes);
    unsigned long flags = read_only ? MS_RDONLY : 0;
    if (mount("tmpfs", dir_.path().c_str(), "tmpfs", flags, options.c_str()) != 0) {
        mount_failed(&status_, "tmpfs " + options);
        return;
    }
    // Set before the size check so that the destructor still unmounts a tmpfs that fails the
    // check.
    mounted_ = true;
    struct statvfs fs;
    if (statvfs(dir_.path().c_str(), &fs) != 0) {
        status_.message = system_error("statvfs " + dir_.path());
        return;
    }
    // tmpfs rounds its size up to whole pages: asking for 5000 bytes with 4096-byte pages gives
    // 8192 available, and the set-up fails.
    uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (available != size_bytes) {
        status_.message =
            "tmpfs of " + std::to_string(size_bytes) + " bytes offers " + std::to_string(available);
        return;
    }
    status_.ready = true;
}

TmpfsMount::~TmpfsMount() {
    if (mounted_)
        unmount(dir_.path());
}

namespace {

// A path as an overlay's mount options take it: a comma or a backslash in it
// escaped with a backslash.
std::string overlay_escaped(const std::string& path) {
    // For example, "/a,b\c" becomes "/a\,b\\c".
    std::string escaped;
    for (char c : path) {
        if (c == ',' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

} // namespace

MountView::MountView(ViewKind kind, const std::string& base, const std::string& upper_name) {
    if (dir_.path().empty()) {
        status_.message = "cannot make a mount point";
        return;
    }
    if (kind == ViewKind::bind) {
        if (mount(base.c_str(), dir_.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
            mount_failed(&status_, "bind " + base);
            return;
        }
    } else {
        // mkdir fails on a directory that already exists, so a given base can hold the layers of
        // only one overlay.
        const std::string lower = base + "/lower", upper = base + "/" + upper_name,
                          work = base + "/work";
        for (const std::string& d : {lower, upper, work}) {
            if (mkdir(d.c_str(), 0755) != 0) {
                status_.message = system_error("mkdir " + d);
                return;
            }
        }
        const bool relative = kind == ViewKind::relative_overlay;
        const std::string options =
            relative
                ? "lowerdir=lower,upperdir=" + overlay_escaped(upper_name) + ",workdir=work"
                : "lowerdir=" + overlay_escaped(lower) + ",upperdir=" + overlay_escaped(upper) +
                      ",workdir=" + overlay_escaped(work);
        // Relative layer names are resolved against the working directory of the process that
        // calls mount, hence the detour through mount_from.
        if (relative ? mount_from(base, options) != 0
                     : mount("overlay", dir_.path().c_str(), "overlay", 0, options.c_str()) != 0) {
            mount_failed(&status_, "overlay " + options);
            return;
        }
    }
    mounted_ = true;
    status_.ready = true;
}

int MountView::mount_from(const std::string& base, const std::string& options) {
    // The test process keeps its own directory: a child moves to base and
    // mounts there, in the namespace they share.
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (chdir(base.c_str()) != 0)
            _exit(errno);
        // _exit skips the atexit handlers and the destructors of the copied test process. The
        // child's errno travels back as its exit code.
        _exit(mount("overlay", dir_.path().c_str(), "overlay", 0, options.c_str()) != 0 ? errno
                                                                                        : 0);
    }
    int status = 0;
    // Waiting is retried after signal interruptions, so that the child's status is not lost.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child killed by a signal is reported as ECHILD. mount_failed then reads this errno.
    errno = WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
    return errno == 0 ? 0 : -1;
}

MountView::~MountView() {
    if (mounted_)
        unmount(dir_.path());
}

// backing_ is declared before mount_dir_, so it is built first and destroyed last, after the loop
// device and the mount are gone. Its status is copied, so a forbidden tmpfs mount also makes this
// set-up forbidden.
LoopExt4::LoopExt4(const Ext4Options& options) : backing_(options.backing_bytes) {
    if (!backing_.status().ready) {
        status_ = backing_.status();
        return;
    }
    if (mount_dir_.path().empty()) {
        status_.message = "cannot make a mount point";
        return;
    }
    const std::string image = backing_.path() + "/ext4.img";
    if (truncate_image(image, options.image_bytes) != 0)
        return;

    std::string output;
    // -m 0 starts with no blocks reserved for the superuser. Turning off lazy init writes the
    // inode tables and journal at mkfs time, rather than after the mount.
    std::string mkfs = "mkfs.ext4 -q -F -b 4096 -m 0 -E lazy_itable_init=0,lazy_journal_init=0 ";
    if (!options.journal)
        mkfs += "-O ^has_journal ";
    if (run_tool(mkfs + image, &output) != 0) {
        status_.message = "mkfs.ext4 failed: " + output;
        return;
    }
    if (!attach(image) || !mount_image())
        return;

    if (options.available_bytes >= 0) {
        struct statvfs fs;
        if (statvfs(path().c_str(), &fs) != 0) {
            status_.message = system_error("statvfs " + path());
            return;
        }
        uint64_t target = static_cast<uint64_t>(options.available_bytes);
        // The target must be whole blocks and no more than is free now. With a 4096-byte f_frsize,
        // 250000 blocks free and a target of 409600000 bytes (100000 blocks), the reserve is
        // 150000 blocks.
        if (target % fs.f_frsize != 0 || target / fs.f_frsize > fs.f_bavail) {
            status_.message = "cannot offer " + std::to_string(target) + " bytes";
            return;
        }
        uint64_t reserve = fs.f_bavail - target / fs.f_frsize;
        // The filesystem must be unmounted while tune2fs changes the reserve on the device.
        unmount_image();
        // Through the loop device, so that the next mount reads the new count.
        if (run_tool("tune2fs -r " + std::to_string(reserve) + " " + loop_device_, &output) != 0) {
            status_.message = "tune2fs failed: " + output;
            return;
        }
        if (!mount_image())
            return;
        if (statvfs(path().c_str(), &fs) != 0) {
            status_.message = system_error("statvfs " + path());
            return;
        }
        uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (available != target) {
            status_.message = "tuned ext4 offers " + std::to_string(available) + " bytes, not " +
                              std::to_string(target);
            return;
        }
    }
    status_.ready = true;
}

int LoopExt4::truncate_image(const std::string& image, uint64_t bytes) {
    // O_EXCL requires a new file. ftruncate makes it sparse, so it takes room on the tmpfs only as
    // blocks are written.
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        status_.message = system_error("create " + image);
        return -1;
    }
    int result = ftruncate(fd, static_cast<off_t>(bytes));
    if (result != 0)
        status_.message = system_error("ftruncate " + image);
    close(fd);
    return result;
}

bool LoopExt4::attach(const std::string& image) {
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) {
        status_.message = system_error("open " + image);
        return false;
    }
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        status_.forbidden = errno == EPERM || errno == EACCES;
        status_.message = system_error("open /dev/loop-control");
        close(backing);
        return false;
    }
    // Other users may take the free device between the query and the
    // attachment: try again with the next one.
    for (int attempt = 0; attempt < 20 && loop_fd_ < 0; ++attempt) {
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            status_.message = system_error("LOOP_CTL_GET_FREE");
            break;
        }
        std::string device = "/dev/loop" + std::to_string(number);
        int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            status_.message = system_error("open " + device);
            continue;
        }
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        // With autoclear, the device detaches itself once its last user, whether the mount or
        // loop_fd_, lets go of it.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        int attached = ioctl(fd, LOOP_CONFIGURE, &config);
        // EBUSY means another user took the device, so the two-step form is skipped and the next
        // attempt asks for a fresh device.
        if (attached != 0 && errno != EBUSY) {
            // Older kernels and emulators know only the two-step form.
            attached = ioctl(fd, LOOP_SET_FD, backing);
            if (attached == 0) {
                loop_info64 info{};
                info.lo_flags = LO_FLAGS_AUTOCLEAR;
                ioctl(fd, LOOP_SET_STATUS64, &info);
            }
        }
        if (attached != 0) {
            status_.message = system_error("attach " + device);
            close(fd);
            continue;
        }
        loop_fd_ = fd;
        loop_device_ = device;
    }
    close(control);
    // Once attached, the loop device no longer needs this descriptor of the image.
    close(backing);
    return loop_fd_ >= 0;
}

bool LoopExt4::mount_image() {
    if (mount(loop_device_.c_str(), path().c_str(), "ext4", 0, "discard") != 0) {
        mount_failed(&status_, "ext4 " + loop_device_);
        return false;
    }
    mounted_ = true;
    return true;
}

void LoopExt4::unmount_image() {
    if (mounted_)
        unmount(path());
    // Cleared so that the destructor does not unmount a second time after the tune2fs step has
    // unmounted.
    mounted_ = false;
}

LoopExt4::~LoopExt4() {
    unmount_image();
    if (loop_fd_ >= 0) {
        // Runs after the unmount, because the device cannot be cleared while it is mounted.
        ioctl(loop_fd_, LOOP_CLR_FD, 0);
        close(loop_fd_);
    }
}
