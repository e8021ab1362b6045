#!/usr/bin/env bash
# The device lab: the aarch64 programs, unmodified, on a real arm64 Linux kernel
# (Debian's) under qemu-system-aarch64, with a KMS display (vkms) whose fbdev
# emulation gives /dev/fb0, the ALSA loopback card as card 0, uinput and evdev,
# and an ext4 virtio disk.
#
#   lab.sh setup                 install and build what the lab needs (cached)
#   lab.sh run [OPTIONS] -- COMMAND [ARGUMENT...]
#   lab.sh run [OPTIONS] --script FILE
#                                boot a guest, run one command in it; its standard
#                                output, standard error and exit status become
#                                this command's own
#   lab.sh test                  setup, then every lab check; ends with the line
#                                "N passed, N failed" and fails on any failure
#
# Options of run:
#   --disk MIB         attach a fresh ext4 disk of MIB MiB, mounted at /mnt/disk
#   --out DIR          copy what the guest left in /out into DIR
#   --timeout SECONDS  the guest's whole life, boot included (default 120)
#   --smp N            virtual CPUs (default 2)
#   --monitor DIR      the display is virtio-gpu with a monitor instead of vkms;
#                      pictures of the monitor, taken every 0.5 s from the host
#                      (QMP screendump), land in DIR with DIR/shots.txt
#   --no-libc          remove the loader and every library from the guest's /lib
#                      (modules stay) before the command: a root without a C
#                      library, where only the static programs (/lab/static) run
#   --usb              a USB host controller (xhci) with a USB sound card (qemu
#                      device id snd1; ALSA card 1 in the guest) and a USB
#                      keyboard (id kbd), and their drivers loaded
#   --qmp              the guest may drive qemu's machine monitor: lab-qmp
#                      COMMAND... in the guest has the host send QMP commands
#                      (device_del, blockdev-add, ...); the disk's block nodes
#                      are named disk0 (format) and f0 (file)
#
# The one-time setup lives in build/lab/ (override with CORVALITH_LAB_DIR); each
# run works in its own temporary directory, so runs may go in parallel.
set -euo pipefail

lab_src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$lab_src")
lab=${CORVALITH_LAB_DIR:-$top/build/lab}
drm_driver=vkms
triplet=aarch64-linux-gnu

say() { echo "lab: $*" >&2; }
die() {
    say "$*"
    exit 125
}

# ---------------------------------------------------------------- setup ----

# shellcheck source=lab/static.sh
. "$lab_src/static.sh"

install_packages() {
    local packages=(qemu-system-arm cpio e2fsprogs gzip xz-utils make binutils-aarch64-linux-gnu
                    gcc-aarch64-linux-gnu g++-aarch64-linux-gnu libasound2-dev:arm64
                    libc6-dev-arm64-cross)
    local missing=() p
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        [ "$(id -u)" -eq 0 ] || die "the arm64 architecture must be added to dpkg (run as root)"
        dpkg --add-architecture arm64
    fi
    local installed
    installed=$(dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' 2>/dev/null |
                sed -n 's/ installed$//p')
    for p in "${packages[@]}"; do
        grep -qx -e "$p" -e "$p:$(dpkg --print-architecture)" <<<"$installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ] ||
       { [ ! -f "$lab/kernel.stamp" ] && ! apt-cache show linux-image-arm64:arm64 >/dev/null 2>&1; }; then
        [ "$(id -u)" -eq 0 ] || die "missing packages ${missing[*]}: run lab.sh setup as root"
        say "installing ${missing[*]:-package lists}"
        apt-get update -q >/dev/null
        [ ${#missing[@]} -eq 0 ] ||
            DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
                "${missing[@]}" >/dev/null
    fi
}

# Debian's current arm64 kernel: the image, its modules, the headers that build
# vkms out of tree, the source that vkms comes from, and a static busybox.
fetch_kernel() {
    local image release version
    # Once fetched, the kernel stays until build/lab is removed.
    [ -f "$lab/kernel.stamp" ] && return
    image=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\).*/\1/p' |
            sed 's/:arm64$//' | head -n 1)
    [ -n "$image" ] || die "cannot find Debian's arm64 kernel package"
    release=${image#linux-image-}
    version=$(apt-cache show "$image:arm64" | sed -n 's/^Version: //p' | head -n 1)
    say "fetching kernel $release ($version)"
    rm -rf "$lab/dl" "$lab/root" "$lab/vkms" "$lab/kernel.stamp"
    mkdir -p "$lab/dl" "$lab/root"
    local common=${release%-arm64}-common
    local packages=("$image:arm64" "linux-headers-$release:arm64" "linux-headers-$common"
                    "linux-kbuild-6.1=$version" "linux-source-6.1=$version" busybox-static:arm64)
    if ! (cd "$lab/dl" && apt-get download -q "${packages[@]}") >"$lab/dl/download.log" 2>&1; then
        cat "$lab/dl/download.log" >&2
        die "could not download ${packages[*]}"
    fi
    local deb
    for deb in "$lab"/dl/*.deb; do
        dpkg-deb -x "$deb" "$lab/root"
    done
    rm -rf "$lab/dl"
    [ -f "$lab/root/boot/vmlinuz-$release" ] || die "the kernel package did not unpack"
    # The headers' Makefile includes the common part by its installed path.
    sed -i "s#^include /usr/src/#include $lab/root/usr/src/#" \
        "$lab/root/usr/src/linux-headers-$release/Makefile"
    echo "$release $version" >"$lab/kernel.stamp"
}

kernel_release() { cut -d' ' -f1 "$lab/kernel.stamp"; }

# vkms is not built by Debian: build it from the kernel's own source against the
# arm64 headers with the cross compiler.
build_vkms() {
    local release
    release=$(kernel_release)
    [ -f "$lab/vkms/vkms.ko" ] && return
    say "building vkms for $release"
    rm -rf "$lab/vkms.tmp"
    mkdir -p "$lab/vkms.tmp"
    tar -xJf "$lab/root/usr/src/linux-source-6.1.tar.xz" -C "$lab/vkms.tmp" --strip-components=5 \
        linux-source-6.1/drivers/gpu/drm/vkms
    make -s -C "$lab/root/usr/src/linux-headers-$release" M="$lab/vkms.tmp" ARCH=arm64 \
        CROSS_COMPILE=$triplet- CONFIG_DRM_VKMS=m -j"$(nproc)" modules 2>&1 |
        grep -v 'Skipping BTF generation' >&2 || true
    [ -f "$lab/vkms.tmp/vkms.ko" ] || die "vkms did not build"
    rm -rf "$lab/vkms"
    mv "$lab/vkms.tmp" "$lab/vkms"
    rm -f "$lab/root/usr/src/linux-source-6.1.tar.xz"
}

# Runs a build step and shows its output only when it fails (the linker's
# warnings about dlopen and user lookups in static programs are expected).
quietly() {
    local log
    log=$(mktemp)
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        die "failed: $*"
    fi
    rm -f "$log"
}

# corvalith-cube as the board gets it, built in DIR for display driver DRIVER,
# with further cache settings.
build_cube() { # DIR DRIVER [-DVAR=VALUE...]
    local dir=$1 driver=$2
    shift 2
    cmake -S "$top" -B "$dir" \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-aarch64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCORVALITH_BUILD_TESTS=OFF -DCORVALITH_BUILD_BENCH=OFF \
        -DCORVALITH_DRM_DRIVER="$driver" "$@" --no-warn-unused-cli >/dev/null
    quietly cmake --build "$dir" -j"$(nproc)" --target corvalith-cube
}

# The cube for the lab's display driver, and for the display with a monitor
# (virtio-gpu).
build_programs() {
    say "building corvalith-cube for the lab (display drivers $drm_driver and virtio_gpu)"
    build_cube "$lab/aarch64" "$drm_driver"
    build_cube "$lab/aarch64-monitor" virtio_gpu
}

# The board build (the aarch64 preset) itself: corvalith-io and corvalith-emmc
# as they are, and corvalith-cube with the default display driver name.
board_programs() {
    local targets=(corvalith-cube corvalith-emmc)
    [ ! -f "$top/io/CMakeLists.txt" ] || targets+=(corvalith-io)
    [ -f "$top/build/aarch64/CMakeCache.txt" ] || cmake --preset aarch64 >/dev/null
    cmake --build --preset aarch64 -j"$(nproc)" --target "${targets[@]}" >/dev/null
}

# True when OUTPUT is missing or older than one of the INPUTS.
stale() {
    local out=$1 in
    shift
    [ -e "$out" ] || return 0
    for in in "$@"; do
        [ "$in" -nt "$out" ] && return 0
    done
    return 1
}

build_helpers() {
    mkdir -p "$lab/bin" "$lab/host"
    local src name
    for src in "$lab_src"/helpers/*.c; do
        name=$(basename "$src" .c)
        stale "$lab/bin/$name" "$src" || continue
        if [ "$name" = lab-record ]; then
            $triplet-gcc -O2 -Wall -Wextra -o "$lab/bin/$name" "$src" -lasound
        else
            # Static, so that their start-up does not blur their time stamps.
            $triplet-gcc -O2 -Wall -Wextra -static -o "$lab/bin/$name" "$src"
        fi
    done
    # Preloaded into a dynamic program under test to hold it still at one request.
    stale "$lab/bin/lab-stall.so" "$lab_src/preload/lab-stall.c" &&
        $triplet-gcc -O2 -Wall -Wextra -shared -fPIC -o "$lab/bin/lab-stall.so" \
            "$lab_src/preload/lab-stall.c" -ldl
    # Host-side judges built against the renderer and the synthesizer.
    local host_build=$top/build/default
    [ -f "$host_build/CMakeCache.txt" ] || cmake --preset default >/dev/null
    cmake --build --preset default -j"$(nproc)" --target corvalith_render corvalith_synth >/dev/null
    stale "$lab/host/frame-check" "$lab_src/host/frame_check.cpp" \
            "$host_build/cube/render/libcorvalith_render.a" &&
        c++ -std=c++20 -O2 -Wall -Wextra -ffp-contract=off -I"$top/cube/render" \
            -o "$lab/host/frame-check" "$lab_src/host/frame_check.cpp" \
            "$host_build/cube/render/libcorvalith_render.a"
    stale "$lab/host/song-check" "$lab_src/host/song_check.cpp" "$lab_src/host/song_frames.h" \
            "$host_build/cube/music/libcorvalith_synth.a" &&
        c++ -std=c++20 -O2 -Wall -Wextra -I"$top/cube/music" \
            -o "$lab/host/song-check" "$lab_src/host/song_check.cpp" \
            "$host_build/cube/music/libcorvalith_synth.a"
    stale "$lab/host/sync-check" "$lab_src/host/sync_check.cpp" "$lab_src/host/song_frames.h" \
            "$host_build/cube/render/libcorvalith_render.a" \
            "$host_build/cube/music/libcorvalith_synth.a" &&
        c++ -std=c++20 -O2 -Wall -Wextra -ffp-contract=off -I"$top/cube/render" \
            -I"$top/cube/music" -o "$lab/host/sync-check" "$lab_src/host/sync_check.cpp" \
            "$host_build/cube/render/libcorvalith_render.a" \
            "$host_build/cube/music/libcorvalith_synth.a"
    stale "$lab/host/monitor" "$lab_src/host/monitor.cpp" &&
        c++ -std=c++20 -O2 -Wall -Wextra -o "$lab/host/monitor" "$lab_src/host/monitor.cpp"
    stale "$lab/host/qmp-relay" "$lab_src/host/qmp_relay.cpp" &&
        c++ -std=c++20 -O2 -Wall -Wextra -o "$lab/host/qmp-relay" "$lab_src/host/qmp_relay.cpp"
    return 0
}

# Module files by module name ('-' and '_' are the same in module names).
declare -A module_files=()
index_modules() {
    local f b
    while read -r f; do
        b=${f##*/}
        b=${b%.ko}
        module_files[${b//-/_}]=$f
    done < <(find "$lab/root/lib/modules/$(kernel_release)/kernel" -name '*.ko')
    module_files[vkms]=$lab/vkms/vkms.ko
}

module_depends() {
    $triplet-objcopy -O binary -j .modinfo "$1" /dev/stdout | tr '\0' '\n' |
        sed -n 's/^depends=//p' | tr ',' ' '
}

# Appends a module after its dependencies to the load list.
declare -A module_added=()
add_module() {
    local name=${1//-/_} args=${2:-} path dep
    [ -n "${module_added[$name]:-}" ] && return
    path=${module_files[$name]:-}
    [ -n "$path" ] || die "module $name not found"
    for dep in $(module_depends "$path"); do
        add_module "$dep"
    done
    module_added[$name]=1
    cp "$path" "$rootfs/lib/modules/$name.ko"
    echo "$name.ko $args" >>"$rootfs/etc/lab/${module_list:-modules}"
}

# Shared libraries of aarch64 programs, with their own dependencies and the
# dynamic loader (read from the ELF headers: ldd cannot run arm64 programs).
declare -A lib_added=()
add_libraries() {
    local file=$1 needed lib dir interp
    interp=$(readelf -l "$file" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    if [ -n "$interp" ] && [ -z "${lib_added[$interp]:-}" ]; then
        lib_added[$interp]=1
        mkdir -p "$rootfs$(dirname "$interp")"
        cp -L "$interp" "$rootfs$interp"
    fi
    for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [ -n "${lib_added[$needed]:-}" ] && continue
        lib=
        for dir in /lib/$triplet /usr/lib/$triplet; do
            [ -e "$dir/$needed" ] && { lib=$dir/$needed; break; }
        done
        [ -n "$lib" ] || die "$(basename "$file") needs $needed, which is not installed"
        lib_added[$needed]=1
        cp -L "$lib" "$rootfs/lib/$triplet/$needed"
        add_libraries "$lib"
    done
}

build_initramfs() {
    local release prog
    release=$(kernel_release)
    rootfs=$lab/rootfs
    rm -rf "$rootfs"
    mkdir -p "$rootfs"/{bin,dev,etc/lab,lib/modules,lib/$triplet,proc,sys,tmp,usr/share,lab/bin}
    ln -s ../lib "$rootfs/usr/lib"
    ln -s ../bin "$rootfs/usr/bin"
    cp "$lab/root/bin/busybox" "$rootfs/bin/busybox"
    cp "$lab_src/guest/init" "$rootfs/init"
    cp "$lab_src/guest/lab-qmp" "$rootfs/lab/bin/lab-qmp"
    : >"$rootfs/etc/lab/modules"
    index_modules
    module_added=()
    add_module virtio_mmio
    add_module virtio_console
    add_module virtio_blk
    add_module 9pnet_virtio
    add_module 9p
    add_module crc32c_generic
    add_module ext4
    add_module evdev
    add_module uinput
    # One CRTC and one connector: no writeback connector.
    add_module vkms "enable_writeback=0"
    # The display with a monitor, loaded instead of vkms when the kernel's
    # command line says lab_display=monitor.
    module_list=modules-monitor add_module virtio_gpu
    # The loopback card is card 0 (there is no udev to order cards).
    add_module snd_aloop "index=0 pcm_substreams=1"
    # The USB devices of run --usb, loaded when the kernel's command line says
    # lab_usb=1: the sound card becomes card 1.
    local usb
    for usb in xhci_pci snd_usb_audio usbhid hid_generic; do
        module_list=modules-usb add_module $usb
    done
    cp -r /usr/share/alsa "$rootfs/usr/share/alsa"
    lib_added=()
    local board=$top/build/aarch64
    board_programs
    for prog in "$lab/aarch64/cube/corvalith-cube" "$board/io/corvalith-io" \
                "$board/emmc/corvalith-emmc" "$lab"/bin/*; do
        [ -x "$prog" ] || continue
        cp "$prog" "$rootfs/lab/bin/"
        add_libraries "$prog"
    done
    cp "$board/cube/corvalith-cube" "$rootfs/lab/bin/corvalith-cube-board"
    cp "$lab/aarch64-monitor/cube/corvalith-cube" "$rootfs/lab/bin/corvalith-cube-monitor"
    add_libraries "$board/cube/corvalith-cube"
    add_static_programs
    cp "$lab/root/boot/vmlinuz-$release" "$lab/vmlinuz"
    (cd "$rootfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$lab/initramfs.tmp"
    mv "$lab/initramfs.tmp" "$lab/initramfs.gz"
}

setup() {
    local started=$SECONDS
    mkdir -p "$lab"
    exec 9>"$lab/.lock"
    flock 9
    local step
    for step in install_packages fetch_kernel build_vkms build_programs build_static build_helpers \
                build_initramfs; do
        local t=$SECONDS
        $step
        [ -z "${CORVALITH_LAB_VERBOSE:-}" ] || say "$step: $((SECONDS - t)) s"
    done
    flock -u 9
    say "setup done in $((SECONDS - started)) s"
}

# ------------------------------------------------------------------ run ----

run() {
    local disk_mib= out_dir= timeout=120 smp=2 script= monitor_dir= no_libc= usb= qmp=
    while [ $# -gt 0 ]; do
        case $1 in
        --disk) disk_mib=$2; shift 2 ;;
        --out) out_dir=$2; shift 2 ;;
        --timeout) timeout=$2; shift 2 ;;
        --smp) smp=$2; shift 2 ;;
        --monitor) monitor_dir=$2; shift 2 ;;
        --script) script=$2; shift 2 ;;
        --no-libc) no_libc=" lab.no-libc"; shift ;;
        --usb) usb=1; shift ;;
        --qmp) qmp=1; shift ;;
        --) shift; break ;;
        *) die "run: unknown option $1" ;;
        esac
    done
    [ -n "$script" ] || [ $# -gt 0 ] || die "run: no command"
    [ -f "$lab/initramfs.gz" ] || die "no lab set up: run lab.sh setup first"

    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/corvalith-lab.XXXXXX")
    mkdir -p "$dir/share/out"
    chmod 777 "$dir/share/out"
    if [ -n "$script" ]; then
        cp "$script" "$dir/share/cmd"
    else
        printf '%q ' "$@" >"$dir/share/cmd"
        echo >>"$dir/share/cmd"
    fi
    : >"$dir/stdout"
    : >"$dir/stderr"
    : >"$dir/status"

    local drive=()
    if [ -n "$disk_mib" ]; then
        truncate -s "${disk_mib}M" "$dir/disk.img"
        mkfs.ext4 -q -F -E nodiscard "$dir/disk.img"
        local nodes=
        [ -z "$qmp" ] || nodes=",node-name=disk0,file.node-name=f0"
        drive=(-drive "if=none,id=disk,format=raw,cache=unsafe,file=$dir/disk.img$nodes"
               -device virtio-blk-device,drive=disk)
    fi

    local port ports=()
    for port in stdout stderr status; do
        ports+=(-chardev "file,id=$port,path=$dir/$port"
                -device "virtserialport,chardev=$port,name=$port")
    done

    local display=() append= shooter=
    if [ -n "$monitor_dir" ]; then
        mkdir -p "$dir/shots"
        display=(-global virtio-mmio.force-legacy=false -device virtio-gpu-device
                 -qmp "unix:$dir/qmp.sock,server=on,wait=off")
        append=" lab_display=monitor"
        "$lab/host/monitor" shoot "$dir/qmp.sock" "$dir/shots" "$dir/share/out" \
            >"$dir/shots.log" 2>&1 &
        shooter=$!
    fi
    local faults=() relay=
    if [ -n "$usb" ]; then
        faults+=(-device qemu-xhci,id=xhci -audiodev none,id=a0
                 -device usb-audio,id=snd1,bus=xhci.0,audiodev=a0 -device usb-kbd,id=kbd,bus=xhci.0)
        append+=" lab_usb=1"
    fi
    if [ -n "$qmp" ]; then
        faults+=(-qmp "unix:$dir/relay.sock,server=on,wait=off")
        "$lab/host/qmp-relay" "$dir/relay.sock" "$dir/share/out" >"$dir/relay.log" 2>&1 &
        relay=$!
    fi

    local rc=0
    timeout --kill-after=5 "$timeout" qemu-system-aarch64 \
        -M virt -cpu cortex-a53 -smp "$smp" -m 1024 \
        -nodefaults -display none -no-reboot \
        -kernel "$lab/vmlinuz" -initrd "$lab/initramfs.gz" \
        -append "console=ttyAMA0 loglevel=4 consoleblank=0 panic=-1$append$no_libc" \
        -serial "file:$dir/console.log" \
        -device virtio-serial-device "${ports[@]}" \
        -fsdev "local,id=share,path=$dir/share,security_model=none" \
        -device virtio-9p-device,fsdev=share,mount_tag=share \
        "${drive[@]}" "${display[@]}" "${faults[@]}" </dev/null >"$dir/qemu.log" 2>&1 || rc=$?
    [ -z "$relay" ] || wait "$relay" || cat "$dir/relay.log" >&2
    if [ -n "$shooter" ]; then
        wait "$shooter" || true
        mkdir -p "$monitor_dir"
        cp -r "$dir/shots/." "$monitor_dir/"
    fi

    cat "$dir/stdout"
    cat "$dir/stderr" >&2
    if [ -n "$out_dir" ]; then
        mkdir -p "$out_dir"
        cp -r "$dir/share/out/." "$out_dir/"
    fi
    local status
    status=$(tr -d '\r\n ' <"$dir/status")
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        say "the guest did not finish within $timeout s; its console ends:"
        tail -n 20 "$dir/console.log" | sed 's/^/lab:   /' >&2
        status=124
    elif [ -z "$status" ]; then
        say "the guest ended without an exit status (qemu status $rc); console and qemu output end:"
        tail -n 20 "$dir/console.log" "$dir/qemu.log" | sed 's/^/lab:   /' >&2
        status=125
    fi
    if [ -n "${CORVALITH_LAB_KEEP:-}" ]; then
        say "run directory kept: $dir"
    else
        rm -rf "$dir"
    fi
    return "$status"
}

case ${1:-} in
setup) setup ;;
run) shift; run "$@" ;;
test)
    lab_started=$SECONDS
    # shellcheck source=lab/checks.sh
    . "$lab_src/checks.sh"
    lab_select_groups || exit 2
    setup
    run_checks
    ;;
*)
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
