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
# has_dep NAME: some entry of Depends names package NAME (any version constraint).
has_dep() { echo "$depends" | tr ',' '\n' | awk '{print $1}' | grep -qxF "$1"; }
for lib in libc6 libstdc++6; do
    has_dep $lib || fail "Depends lacks $lib: $depends"
done
# corvalith-cube plays its music through alsa-lib.
has_dep libasound2 || fail "Depends lacks libasound2: $depends"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for prog in corvalith-cube corvalith-emmc corvalith-io; do
    echo "$contents" | grep -qx "./usr/bin/$prog" || fail "no ./usr/bin/$prog in the package"
done

dpkg-deb -x "$deb" "$work/root"
allowed='^(libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libasound\.so\.2|ld-linux-[a-z0-9_-]+\.so\.[0-9])$'
for bin in "$work"/root/usr/bin/*; do
    name=$(basename "$bin")
    elf_machine=$(readelf -h "$bin" | sed -n 's/^ *Machine: *//p')
    [ "$elf_machine" = "$machine" ] || fail "$name is for '$elf_machine', not '$machine'"
    needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    echo "  $name: $(stat -c %s "$bin") bytes, NEEDED: $needed"
    # The probe links against the C library only.
    if [ "$name" = corvalith-io ] && [ "$needed" != "libc.so.6 " ]; then
        fail "$name needs $needed, not just libc.so.6"
    fi
    for lib in $needed; do
        [[ $lib =~ $allowed ]] || fail "$name needs $lib, which a minimal board root lacks"
        case $lib in
            libasound.so.2) has_dep libasound2 || fail "$name needs $lib but Depends lacks libasound2" ;;
            libstdc++.so.6) has_dep libstdc++6 || fail "$name needs $lib but Depends lacks libstdc++6" ;;
        esac
    done
done
# Start the installed programs in a root filesystem that holds nothing but the
# package, the dynamic loader and the libraries a minimal board root has (libc,
# libm, libstdc++, libgcc_s, libasound). For arm64 the static qemu-user goes in
# too, so the programs run emulated inside the chroot.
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
    for lib in libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 libasound.so.2; do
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
