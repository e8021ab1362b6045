#!/usr/bin/env bash
# The device lab: the aarch64 programs, unmodified, on a real arm64 Linux kernel
# (Debian's) under qemu-system-aarch64, with a KMS display (vkms, or one of the
# displays with a monitor of lab/groups/display/rows) whose fbdev emulation gives
# /dev/fb0, the ALSA loopback card as card 0, uinput and evdev, and an ext4
# virtio disk. Its checks are tests of the aarch64 build: ctest --preset lab.
#
#   lab.sh setup                 fetch the kernel, build vkms and the lab's vkms
#                                cubes, make the guest's root (cached); the
#                                presets default, aarch64 and aarch64-static
#                                built first
#   lab.sh run [OPTIONS] -- COMMAND [ARGUMENT...]
#   lab.sh run [OPTIONS] --script FILE
#                                boot a guest, run one command in it; its standard
#                                output, standard error and exit status become
#                                this command's own
#   lab.sh guest GROUP[/ROW]     boot the guest of a group (lab/groups/GROUP) and
#                                run its steps; what it leaves goes to the work
#                                directory, for the checks
#   lab.sh check GROUP[/ROW] NAME
#                                judge one check (check_NAME of the group's
#                                checks.sh) from what its guest left
#   lab.sh test [CTEST OPTION...]
#                                ctest --preset lab: setup, every guest, every check
#
# Options of run:
#   --disk MIB         attach a fresh ext4 disk of MIB MiB, mounted at /mnt/disk
#   --disk-iops N      that disk takes at most N requests a second (qemu's
#                      throttling): the device, not the emulated CPU, then
#                      bounds a small request, as a board's flash does
#   --disk-delay MS    every request to that disk waits MS milliseconds first
#                      (the kernel's delay target over the guest's disk, in
#                      timer ticks of 4 ms): a device of a set service time
#   --with FILE        put FILE into the share, where the guest finds it as
#                      /share/NAME (a tool the root does not carry); repeatable
#   --out DIR          copy what the guest left in /out into DIR
#   --timeout SECONDS  the guest's whole life, boot included (default 120)
#   --smp N            virtual CPUs (default 2)
#   --display DRIVER   a display with a monitor instead of vkms: a row of
#                      lab/groups/display/rows (virtio_gpu, virtio_gpu-2,
#                      bochs-drm)
#   --render-first     a render-only GPU's driver (vgem) loaded before vkms:
#                      /dev/dri/card0 has no mode setting, vkms is card1
#   --monitor DIR      with --display: pictures of the monitor, taken every 0.5 s
#                      from the host (QMP screendump), land in DIR with
#                      DIR/shots.txt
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
# run works in its own temporary directory, so runs may go in parallel. The
# builds it takes programs from: CORVALITH_LAB_BOARD_BUILD (build/aarch64),
# CORVALITH_LAB_STATIC_BUILD (build/aarch64-static), CORVALITH_LAB_HOST_BUILD
# (build/default); the checks' work directory: CORVALITH_LAB_WORK
# (the board build's lab/work).
set -euo pipefail

lab_src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$lab_src")
lab=${CORVALITH_LAB_DIR:-$top/build/lab}
board_build=${CORVALITH_LAB_BOARD_BUILD:-$top/build/aarch64}
static_build=${CORVALITH_LAB_STATIC_BUILD:-$top/build/aarch64-static}
host_build=${CORVALITH_LAB_HOST_BUILD:-$top/build/default}
judges=$host_build/lab/host
work=${CORVALITH_LAB_WORK:-$board_build/lab/work}
# The display driver of the lab's own machine (vkms); the displays with a
# monitor, one line each: the row's name, its module, qemu's device.
drm_driver=vkms
displays=$lab_src/groups/display/rows
triplet=aarch64-linux-gnu

say() { echo "lab: $*" >&2; }
die() {
    say "$*"
    exit 125
}

display_rows() { grep -v -e '^#' -e '^$' "$displays"; }

# ---------------------------------------------------------------- setup ----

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
# with further cache settings: the same sources and flags as the aarch64
# preset's, only the driver's name differs.
build_cube() { # DIR DRIVER TARGET [-DVAR=VALUE...]
    local dir=$1 driver=$2 target=$3
    shift 3
    cmake -S "$top" -B "$dir" \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-aarch64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCORVALITH_BUILD_TESTS=OFF -DCORVALITH_BUILD_BENCH=OFF \
        -DCORVALITH_DRM_DRIVER="$driver" "$@" --no-warn-unused-cli >/dev/null
    quietly cmake --build "$dir" -j"$(nproc)" --target "$target"
}

# The cube for the lab's display driver, and the static build for it, whole
# (the static group packs it). The displays with a monitor, and vkms behind a
# render-only card, run the static preset's own cube, built with the default
# name, as a tarball ships it, told the driver's name at run time.
build_programs() {
    build_cube "$lab/cube-$drm_driver" "$drm_driver" corvalith-cube
    build_cube "$lab/aarch64-static" "$drm_driver" all -DCORVALITH_STATIC=ON
}

# What the presets built: the board's programs and the guest helpers, the
# static programs, the host judges.
need_builds() {
    local f
    for f in "$board_build/cube/corvalith-cube" "$board_build/io/corvalith-io" \
             "$board_build/emmc/corvalith-emmc" "$board_build/lab/bin/lab-crtc" \
             "$board_build/lab/plugins/libasound_module_pcm_labfwd.so"; do
        [ -e "$f" ] || die "no $f: build the aarch64 preset first (cmake --build --preset aarch64)"
    done
    for f in "$static_build/io/corvalith-io" "$static_build/emmc/corvalith-emmc" \
             "$static_build/lab/bin/lab-record" "$static_build/cube/corvalith-cube"; do
        [ -e "$f" ] || die "no $f: build the aarch64-static preset first"
    done
    [ -e "$judges/frame-check" ] || die "no $judges/frame-check: build the default preset first"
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

# Appends a module after its dependencies to the load list (module_list,
# "modules" unless set).
declare -A module_added=()
add_module() {
    local name=${1//-/_} args=${2:-} path dep
    local list=${module_list:-modules}
    # A module of the list every guest loads, or already in this list.
    [ -n "${module_added[modules/$name]:-}${module_added[$list/$name]:-}" ] && return
    path=${module_files[$name]:-}
    [ -n "$path" ] || die "module $name not found"
    for dep in $(module_depends "$path"); do
        add_module "$dep"
    done
    module_added[$list/$name]=1
    cp "$path" "$rootfs/lib/modules/$name.ko"
    echo "$name.ko $args" >>"$rootfs/etc/lab/$list"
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
    local release prog name module
    release=$(kernel_release)
    rootfs=$lab/rootfs
    rm -rf "$rootfs"
    mkdir -p "$rootfs"/{bin,dev,etc/lab,lib/modules,lib/$triplet/alsa-lib,proc,sys,tmp,usr/share,lab/bin,lab/static}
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
    # Each display with a monitor, loaded instead of vkms when the kernel's
    # command line says lab_display=ROW.
    while read -r name module _; do
        module_list=modules-$name add_module "$module"
    done < <(display_rows)
    # A render-only GPU (no mode setting), loaded before vkms when the
    # kernel's command line says lab_render_first=1: it takes card0.
    module_list=modules-render add_module vgem
    # The loopback card is card 0 (there is no udev to order cards).
    add_module snd_aloop "index=0 pcm_substreams=1"
    # The USB devices of run --usb, loaded when the kernel's command line says
    # lab_usb=1: the sound card becomes card 1.
    local usb
    for usb in xhci_pci snd_usb_audio usbhid hid_generic; do
        module_list=modules-usb add_module $usb
    done
    # The delay target of run --disk-delay, loaded when the kernel's command
    # line says lab_disk_delay=MS.
    module_list=modules-delay add_module dm_delay
    cp -r /usr/share/alsa "$rootfs/usr/share/alsa"
    lib_added=()
    # The board build's programs and the guest helpers; its cube (driver name
    # brevantix) as corvalith-cube-board, the lab's as corvalith-cube, and the
    # static preset's (brevantix, as the tarball ships it) as
    # corvalith-cube-tarball.
    for prog in "$board_build/io/corvalith-io" "$board_build/emmc/corvalith-emmc" \
                "$board_build"/lab/bin/*; do
        cp "$prog" "$rootfs/lab/bin/"
        add_libraries "$prog"
    done
    cp "$board_build/cube/corvalith-cube" "$rootfs/lab/bin/corvalith-cube-board"
    cp "$lab/cube-$drm_driver/cube/corvalith-cube" "$rootfs/lab/bin/corvalith-cube"
    cp "$static_build/cube/corvalith-cube" "$rootfs/lab/bin/corvalith-cube-tarball"
    add_libraries "$board_build/cube/corvalith-cube"
    cp "$board_build/lab/plugins/libasound_module_pcm_labfwd.so" "$rootfs/lib/$triplet/alsa-lib/"
    # The static build (the aarch64-static preset), its cube built for the
    # lab's display driver.
    cp "$lab/aarch64-static/cube/corvalith-cube" "$static_build/io/corvalith-io" \
        "$static_build/emmc/corvalith-emmc" "$static_build/lab/bin/lab-record" \
        "$rootfs/lab/static/"
    cp "$lab/root/boot/vmlinuz-$release" "$lab/vmlinuz"
    (cd "$rootfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$lab/initramfs.tmp"
    mv "$lab/initramfs.tmp" "$lab/initramfs.gz"
}

setup() {
    local started=$SECONDS step t
    mkdir -p "$lab"
    exec 9>"$lab/.lock"
    flock 9
    for step in need_builds fetch_kernel build_vkms build_programs build_initramfs; do
        t=$SECONDS
        $step
        say "$step: $((SECONDS - t)) s"
    done
    flock -u 9
    say "setup done in $((SECONDS - started)) s"
}

# ------------------------------------------------------------------ run ----

run() {
    local disk_mib= disk_iops= disk_delay= with=() out_dir= timeout=120 smp=2 script= display_driver= monitor_dir= no_libc= usb= qmp= render_first=
    while [ $# -gt 0 ]; do
        case $1 in
        --disk) disk_mib=$2; shift 2 ;;
        --disk-iops) disk_iops=$2; shift 2 ;;
        --disk-delay) disk_delay=$2; shift 2 ;;
        --with) with+=("$2"); shift 2 ;;
        --out) out_dir=$2; shift 2 ;;
        --timeout) timeout=$2; shift 2 ;;
        --smp) smp=$2; shift 2 ;;
        --display) display_driver=$2; shift 2 ;;
        --render-first) render_first=" lab_render_first=1"; shift ;;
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
    [ -z "$monitor_dir" ] || [ -n "$display_driver" ] || die "run: --monitor needs --display DRIVER"
    [ -z "$disk_iops$disk_delay" ] || [ -n "$disk_mib" ] || die "run: --disk-iops and --disk-delay need --disk MIB"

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
    [ ${#with[@]} = 0 ] || cp "${with[@]}" "$dir/share/"
    : >"$dir/stdout"
    : >"$dir/stderr"
    : >"$dir/status"

    local drive=()
    if [ -n "$disk_mib" ]; then
        truncate -s "${disk_mib}M" "$dir/disk.img"
        mkfs.ext4 -q -F -E nodiscard "$dir/disk.img"
        local options=
        [ -z "$qmp" ] || options=",node-name=disk0,file.node-name=f0"
        [ -z "$disk_iops" ] || options+=",throttling.iops-total=$disk_iops"
        drive=(-drive "if=none,id=disk,format=raw,cache=unsafe,file=$dir/disk.img$options"
               -device virtio-blk-device,drive=disk)
    fi

    local port ports=()
    for port in stdout stderr status; do
        ports+=(-chardev "file,id=$port,path=$dir/$port"
                -device "virtserialport,chardev=$port,name=$port")
    done

    local display=() append=${disk_delay:+ lab_disk_delay=$disk_delay}$render_first shooter=
    if [ -n "$display_driver" ]; then
        local row
        row=$(display_rows | awk -v d="$display_driver" '$1 == d')
        [ -n "$row" ] || die "run: no display $display_driver in $displays"
        read -r -a display <<<"$row"
        display=("${display[@]:2}")
        append+=" lab_display=$display_driver"
    fi
    if [ -n "$monitor_dir" ]; then
        mkdir -p "$dir/shots"
        display+=(-qmp "unix:$dir/qmp.sock,server=on,wait=off")
        "$judges/monitor" shoot "$dir/qmp.sock" "$dir/shots" "$dir/share/out" \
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
        "$judges/qmp-relay" "$dir/relay.sock" "$dir/share/out" >"$dir/relay.log" 2>&1 &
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

# --------------------------------------------------------------- groups ----

# Loads group GROUP[/ROW]: the judging words (harness.sh), then the group's
# checks.sh, which sets guest_timeout, guest_options and the check_ functions.
# $dir is where its guest's files land, $row the row's name (or empty).
load_group() { # GROUP[/ROW]
    where=$1
    group=${where%%/*}
    row=
    [[ $where != */* ]] || row=${where#*/}
    group_dir=$lab_src/groups/$group
    [ -f "$group_dir/checks.sh" ] || die "no group $group in $lab_src/groups"
    if [ -f "$group_dir/rows" ]; then
        grep -qE "^$row( |$)" "$group_dir/rows" || die "group $group has no row \"$row\""
    else
        [ -z "$row" ] || die "group $group has no rows"
    fi
    dir=$work/${where//\//-}
    guest_options=()
    # shellcheck source=lab/harness.sh
    . "$lab_src/harness.sh"
    # (What it reads of the guest's files at the start is not there yet when
    # the guest is to be booted.)
    set +e
    # shellcheck disable=SC1090
    . "$group_dir/checks.sh"
    set -e
}

# Boots the group's guest, which runs the shared prelude, what the group's
# guest_vars prints (when it has one), then its guest.sh, then marks that it
# got to the end.
guest() { # GROUP[/ROW]
    load_group "$1"
    rm -rf "$dir" "$dir.sh"
    mkdir -p "$dir"
    {
        guest_prelude
        echo "row=$row"
        ! declare -F guest_vars >/dev/null || guest_vars
        cat "$group_dir/guest.sh"
        echo ': >$o/guest.done'
    } >"$dir.sh"
    local started=$SECONDS rc=0
    (run --out "$dir" --timeout "$guest_timeout" "${guest_options[@]}" --script "$dir.sh") \
        >"$dir/guest.out" 2>"$dir/guest.err" || rc=$?
    echo "guest $where: $((SECONDS - started)) s, status $rc"
    if [ $rc -ne 0 ] || [ ! -f "$dir/guest.done" ]; then
        echo "FAIL the guest of $where did not run its steps to the end (status $rc); it said:"
        tail -n 30 "$dir/guest.err" | sed 's/^/     guest: /'
        return 1
    fi
}

check() { # GROUP[/ROW] NAME
    load_group "$1"
    declare -F "check_$2" >/dev/null || die "group $group has no check $2 (no check_$2 in its checks.sh)"
    if [ ! -f "$dir/guest.done" ]; then
        echo "FAIL the guest of $where did not run its steps to the end: nothing to judge"
        return 1
    fi
    "check_$2"
    [ "$check_result" = pass ]
}

case ${1:-} in
setup) setup ;;
run) shift; run "$@" ;;
guest) guest "${2:?lab.sh guest GROUP[/ROW]}" ;;
check) check "${2:?lab.sh check GROUP[/ROW] NAME}" "${3:?lab.sh check GROUP[/ROW] NAME}" ;;
test) shift; cd "$top" && exec ctest --preset lab "$@" ;;
*)
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
