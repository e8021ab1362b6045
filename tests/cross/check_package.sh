#!/usr/bin/env bash
# Builds the Debian package of one build tree with CPack and checks its
# control fields and contents, and that every program needs only the
# libraries a minimal board root filesystem has.
#
# usage: check_package.sh BUILD_DIR DEB_ARCH ELF_MACHINE
set -u
build=$1 arch=$2 machine=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; status=1; }
status=0

if ! (cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1); then
    cat "$work/cpack.log"
    echo "FAIL: cpack"
    exit 1
fi
deb=$(ls "$work"/corvalith-tools_*_"$arch".deb 2>/dev/null | head -1)
[ -n "$deb" ] || { ls "$work"; echo "FAIL: no corvalith-tools_*_$arch.deb"; exit 1; }
echo "package: $(basename "$deb")"

info=$(dpkg-deb -f "$deb")
echo "$info" | sed 's/^/  /'
[ "$(dpkg-deb -f "$deb" Package)" = corvalith-tools ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture field"
depends=$(dpkg-deb -f "$deb" Depends)
# dep_names: the package named by each entry of Depends (version constraints dropped).
dep_names=$(echo "$depends" | tr ',' '\n' | awk 'NF {print $1}')
has_dep() { echo "$dep_names" | grep -qxF "$1"; }

# The programs, and the libraries each may need on the board (the dynamic
# loader aside): the cube libc, libm and alsa-lib; the eMMC tool libc and libm;
# the I/O probe libc alone. None needs libstdc++ or libgcc_s.
allowed_for() {
    case $1 in
        corvalith-cube) echo 'libc.so.6 libm.so.6 libasound.so.2' ;;
        corvalith-emmc) echo 'libc.so.6 libm.so.6' ;;
        corvalith-io) echo 'libc.so.6' ;;
        *) return 1 ;;
    esac
}
loader='^ld-linux-[a-z0-9_-]+\.so\.[0-9]$'

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
programs="corvalith-cube corvalith-emmc corvalith-io"
for prog in $programs; do
    echo "$contents" | grep -qx "./usr/bin/$prog" || fail "no ./usr/bin/$prog in the package"
done

dpkg-deb -x "$deb" "$work/root"
asound_needed=0
for bin in "$work"/root/usr/bin/*; do
    name=$(basename "$bin")
    elf_machine=$(readelf -h "$bin" | sed -n 's/^ *Machine: *//p')
    [ "$elf_machine" = "$machine" ] || fail "$name is for '$elf_machine', not '$machine'"
    needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    echo "  $name: $(stat -c %s "$bin") bytes, NEEDED: $needed"
    if ! allowed=$(allowed_for "$name"); then
        fail "$name: a program this check does not know"
        continue
    fi
    echo " $needed " | grep -q ' libc\.so\.6 ' || fail "$name does not need libc.so.6"
    for lib in $needed; do
        [[ $lib =~ $loader ]] && continue
        echo " $allowed " | grep -qF " $lib " || fail "$name needs $lib; it may need only $allowed"
        [ "$lib" = libasound.so.2 ] && asound_needed=1
    done
done
# Depends: libc6 always, libasound2 exactly when a program needs alsa-lib,
# nothing else.
has_dep libc6 || fail "Depends lacks libc6: $depends"
if [ $asound_needed -eq 1 ]; then
    has_dep libasound2 || fail "a program needs libasound.so.2 but Depends lacks libasound2: $depends"
else
    has_dep libasound2 && fail "Depends names libasound2 but no program needs it: $depends"
fi
for dep in $dep_names; do
    case $dep in
        libc6 | libasound2) ;;
        *) fail "Depends names $dep, which the board need not have: $depends" ;;
    esac
done
# Start the installed programs in a root filesystem that holds nothing but the
# package, the dynamic loader and the libraries a minimal board root has (libc,
# libm, libasound; no libstdc++, no libgcc_s). For arm64 the static qemu-user
# goes in too, so the programs run emulated inside the chroot.
minimal_root() {
    local root=$work/minimal triplet loader qemu=""
    case $arch in
        arm64) triplet=aarch64-linux-gnu loader=/lib/ld-linux-aarch64.so.1
               qemu=$(command -v qemu-aarch64-static) ;;
        amd64) triplet=x86_64-linux-gnu loader=/lib64/ld-linux-x86-64.so.2 ;;
        *) echo "SKIP: no minimal root for $arch"; return 0 ;;
    esac
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: minimal root filesystem run needs root (chroot)"
        return 0
    fi
    mkdir -p "$root/lib/$triplet" "$root/$(dirname "$loader")" "$root/out"
    cp -a "$work/root/usr" "$root/"
    cp -L "$loader" "$root$loader"
    local lib path
    for lib in libc.so.6 libm.so.6 libasound.so.2; do
        path=$(ls /lib/$triplet/$lib /usr/lib/$triplet/$lib 2>/dev/null | head -1)
        [ -n "$path" ] || { fail "no $lib for $triplet on this machine"; return; }
        cp -L "$path" "$root/lib/$triplet/"
    done
    local run=()
    if [ -n "$qemu" ]; then
        cp "$qemu" "$root/qemu"
        run=(/qemu)
    fi
    local out
    out=$(chroot "$root" "${run[@]}" /usr/bin/corvalith-cube --headless --snapshots /out 2>&1)
    if [ $? -eq 0 ] && [ "$(stat -c %s "$root/out/cube-c.ppm" 2>/dev/null)" = 1555215 ]; then
        echo "ok: corvalith-cube renders its frames in a minimal root filesystem"
    else
        fail "corvalith-cube in a minimal root filesystem: $out"
    fi
    out=$(chroot "$root" "${run[@]}" /usr/bin/corvalith-emmc 2>&1)
    if [ $? -eq 1 ] && [ "$out" = "Usage: /usr/bin/corvalith-emmc MOUNTED_EMMC_DIRECTORY" ]; then
        echo "ok: corvalith-emmc starts in a minimal root filesystem"
    else
        fail "corvalith-emmc in a minimal root filesystem: $out"
    fi
    out=$(chroot "$root" "${run[@]}" /usr/bin/corvalith-io 2>&1)
    if [ $? -eq 2 ] && [ "$out" = "Usage: corvalith-io framebuffer /dev/fb0 | events /dev/input/event0 [seconds]" ]; then
        echo "ok: corvalith-io starts in a minimal root filesystem"
    else
        fail "corvalith-io in a minimal root filesystem: $out"
    fi
    # No /dev there: with standard output closed, the probe cannot put
    # /dev/null in its place and stops before opening any device.
    out=$(chroot "$root" "${run[@]}" /usr/bin/corvalith-io framebuffer /dev/fb0 2>&1 >&-)
    if [ $? -eq 1 ] && [ "$out" = "/dev/null: No such file or directory" ]; then
        echo "ok: corvalith-io stops when standard output is closed and /dev/null is missing"
    else
        fail "corvalith-io with standard output closed and no /dev/null: $out"
    fi
}
minimal_root

[ $status -eq 0 ] && echo "ok: package checks passed"
exit $status
