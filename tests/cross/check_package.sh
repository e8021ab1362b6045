#!/usr/bin/env bash
# Builds the Debian package of one build tree with CPack and checks its
# control fields and contents (manual pages, changelog, copyright), lintian's
# verdict, the hardening of every program, and that every program needs only
# the libraries a minimal board root filesystem has. With "static", checks the
# static build's tarball instead: the same programs and manual pages, no
# loader and no library needed, started in a root that holds nothing else.
#
# usage: check_package.sh BUILD_DIR DEB_ARCH ELF_MACHINE [static]
set -u
build=$1 arch=$2 machine=$3 kind=${4:-deb}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; status=1; }
status=0
programs="corvalith-cube corvalith-emmc corvalith-io"
# The usage texts as the programs keep them (PROGRAM/usage.txt); corvalith-emmc's
# names the program as invoked ("%s").
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
io_usage=$(cat "$source_dir/io/usage.txt")
emmc_usage() { # PATH
    # shellcheck disable=SC2059 # the text is the format, as for the program
    printf "$(cat "$source_dir/emmc/usage.txt")" "$1"
}

# Hardening of one program. A dynamic one: hardening-check's verdict (stack
# protector, fortified functions, read-only relocations, immediate binding,
# PIE; aarch64's branch protection is not among what it knows). A static one: hardening-check reads the stack
# protector and the fortified calls from the imports a static program does
# not have, so the symbol table of the unstripped link (SYMBOLS_FROM) must
# hold the C library's stack-protector failure path and fortified functions.
# Both: read from the ELF file, immediate binding, RELRO, position
# independence and a stack that is not executable.
check_hardening() { # FILE [SYMBOLS_FROM]
    local bin=$1 symbols=${2:-$1} name out
    name=$(basename "$bin")
    if readelf -lW "$bin" | grep -q 'Requesting program interpreter'; then
        if ! command -v hardening-check >/dev/null; then
            fail "hardening-check is not installed (scripts/deps.sh installs devscripts)"
            return
        fi
        # (Control-flow protection is x86's CET, not among the flags built with.)
        if out=$(hardening-check --nocfprotection "$bin" 2>&1); then
            echo "  hardening-check $name: $(echo "$out" | sed -n 's/^ *\([^:]*\): yes.*/\1/p' | tr '\n' ',' | sed 's/,$//; s/,/, /g')"
        else
            fail "hardening-check $name: $(echo "$out" | grep -v ': yes' | tr '\n' ' ')"
        fi
    else
        local syms
        syms=$(readelf -sW "$symbols" | awk '$4 == "FUNC" {print $8}')
        echo "$syms" | grep -qx '__stack_chk_fail\(_local\)\?' || fail "$name: no stack protector"
        local fortified
        fortified=$(echo "$syms" | grep -x '__[a-z]*_chk' | sort -u | tr '\n' ' ')
        [ -n "$fortified" ] || fail "$name: no fortified function"
        echo "  $name (static): stack protector, fortified: $fortified"
    fi
    local dyn hdr
    dyn=$(readelf -d "$bin")
    hdr=$(readelf -lW "$bin")
    echo "$dyn" | grep -q '(FLAGS_1).*NOW' || fail "$name: no immediate binding (DF_1_NOW)"
    echo "$hdr" | grep -q GNU_RELRO || fail "$name: no RELRO segment"
    [ "$(readelf -h "$bin" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')" = DYN ] || fail "$name: not position-independent"
    echo "$hdr" | grep -q 'GNU_STACK.* RW ' || fail "$name: executable stack"
}

# ---------------------------------------------------------------- static ----
if [ "$kind" = static ]; then
    if ! (cd "$build" && cpack -G TGZ -B "$work" >"$work/cpack.log" 2>&1); then
        cat "$work/cpack.log"
        echo "FAIL: cpack -G TGZ"
        exit 1
    fi
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
    driver=$(sed -n 's/^CORVALITH_DRM_DRIVER:[A-Z]*=//p' "$build/CMakeCache.txt")
    case $arch in
        arm64) top=corvalith-tools-$version-aarch64-static ;;
        amd64) top=corvalith-tools-$version-x86_64-static ;;
        *) top=corvalith-tools-$version-$arch-static ;;
    esac
    # A cube for another display than the default one says so in the name.
    [ "$driver" = brevantix ] || top=$top-$driver
    tgz=$work/$top.tar.gz
    [ -f "$tgz" ] || { ls "$work"; echo "FAIL: no $top.tar.gz"; exit 1; }
    echo "tarball: $(basename "$tgz")"
    tar -xzf "$tgz" -C "$work"
    t=$work/$top
    for f in README share/doc/corvalith-tools/copyright share/doc/corvalith-tools/changelog.gz \
             bin/corvalith-cube bin/corvalith-emmc bin/corvalith-io \
             share/man/man1/corvalith-cube.1.gz share/man/man1/corvalith-emmc.1.gz \
             share/man/man1/corvalith-io.1.gz; do
        [ -f "$t/$f" ] || fail "no $f in the tarball"
    done
    for prog in $programs; do
        bin=$t/bin/$prog
        [ -f "$bin" ] || continue
        elf_machine=$(readelf -h "$bin" | sed -n 's/^ *Machine: *//p')
        [ "$elf_machine" = "$machine" ] || fail "$prog is for '$elf_machine', not '$machine'"
        needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
        [ -z "$needed" ] || fail "$prog needs shared libraries: $needed"
        interp=$(readelf -lW "$bin" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
        [ -z "$interp" ] || fail "$prog asks for a dynamic loader: $interp"
        echo "  $prog: $(stat -c %s "$bin") bytes, NEEDED: ${needed:-none}, loader: ${interp:-none}"
        unstripped=$(find "$build" -path "$t" -prune -o -type f -name "$prog" -perm -u+x -print | grep -v '/_CPack' | head -n 1)
        check_hardening "$bin" "${unstripped:-$bin}"
        page=$(LC_ALL=C MANPATH=$t/share/man man -P cat "$prog" 2>&1)
        echo "$page" | grep -q '^NAME' && echo "$page" | grep -q "^ *$prog - " ||
            fail "man $prog: $(echo "$page" | head -n 3 | tr '\n' ' ')"
    done
    # The programs in a root that holds nothing but them: no loader, no C
    # library, no alsa-lib (for arm64, the static emulator goes in too).
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIP: the empty root filesystem run needs root (chroot)"
    else
        root=$work/empty
        mkdir -p "$root/bin" "$root/out"
        cp "$t"/bin/* "$root/bin/"
        run=()
        if [ "$arch" = arm64 ] && [ "$(uname -m)" != aarch64 ]; then
            cp "$(command -v qemu-aarch64-static)" "$root/qemu"
            run=(/qemu)
        fi
        out=$(chroot "$root" "${run[@]}" /bin/corvalith-cube --headless --snapshots /out 2>&1)
        rc=$?
        if [ $rc -eq 0 ] && [ "$(stat -c %s "$root/out/cube-c.ppm" 2>/dev/null)" = 1555215 ]; then
            echo "ok: corvalith-cube renders its frames in a root with no library at all"
        else
            fail "corvalith-cube in an empty root (status $rc): $out"
        fi
        out=$(chroot "$root" "${run[@]}" /bin/corvalith-io 2>&1)
        rc=$?
        [ $rc -eq 2 ] && [ "$out" = "$io_usage" ] ||
            fail "corvalith-io in an empty root (status $rc): $out"
        out=$(chroot "$root" "${run[@]}" /bin/corvalith-emmc 2>&1)
        rc=$?
        [ $rc -eq 1 ] && [ "$out" = "$(emmc_usage /bin/corvalith-emmc)" ] ||
            fail "corvalith-emmc in an empty root (status $rc): $out"
        [ $status -eq 0 ] && echo "ok: corvalith-io and corvalith-emmc start in a root with no library at all"
        for prog in $programs; do
            want="$prog $version"
            [ $prog != corvalith-cube ] || want="$want (DRM driver $driver)"
            out=$(chroot "$root" "${run[@]}" /bin/$prog --version 2>&1)
            rc=$?
            [ $rc -eq 0 ] && [ "$out" = "$want" ] ||
                fail "$prog --version (status $rc): expected \"$want\", got \"$out\""
        done
        [ $status -eq 0 ] && echo "ok: each program's --version names its release (the cube its display driver, $driver)"
    fi
    [ $status -eq 0 ] && echo "ok: tarball checks passed"
    exit $status
fi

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

# Documentation: a manual page per program that man finds, and Debian's
# changelog and copyright file.
doc=usr/share/doc/corvalith-tools
for f in "$doc/changelog.gz" "$doc/copyright"; do
    echo "$contents" | grep -qx "./$f" || fail "no /$f in the package"
done
for prog in $programs; do
    echo "$contents" | grep -qx "./usr/share/man/man1/$prog.1.gz" || fail "no manual page $prog.1.gz in the package"
    page=$(LC_ALL=C MANPATH=$work/root/usr/share/man man -P cat "$prog" 2>&1)
    if echo "$page" | grep -q '^NAME' && echo "$page" | grep -q "^ *$prog - " &&
       echo "$page" | grep -q '^EXIT STATUS'; then
        echo "  man $prog: $(echo "$page" | grep -m1 "^ *$prog - " | sed 's/^ *//')"
    else
        fail "man $prog: $(echo "$page" | head -n 3 | tr '\n' ' ')"
    fi
done

# Hardening of every program in the package.
for prog in $programs; do
    [ -f "$work/root/usr/bin/$prog" ] && check_hardening "$work/root/usr/bin/$prog"
done

# Lintian: no error and no warning. The owner has not chosen a licence yet,
# which the copyright file says; lintian's remarks on that are let through.
licence_tags=copyright-not-using-common-license-for-apache2,copyright-not-using-common-license-for-gpl,missing-license-text-in-dep5-copyright,space-in-std-shortname-in-dep5-copyright,copyright-without-copyright-notice
if command -v lintian >/dev/null; then
    lintian_out=$(lintian --no-cfg --fail-on error,warning --suppress-tags "$licence_tags" "$deb" 2>&1)
    lintian_rc=$?
    lintian_out=$(echo "$lintian_out" | grep -v '^running with root privileges')
    if [ $lintian_rc -eq 0 ]; then
        echo "  lintian: no error, no warning${lintian_out:+ ($(echo "$lintian_out" | wc -l) other remarks)}"
        [ -z "$lintian_out" ] || echo "$lintian_out" | sed 's/^/    /'
    else
        fail "lintian (status $lintian_rc):"
        echo "$lintian_out" | sed 's/^/    /'
    fi
else
    fail "lintian is not installed (scripts/deps.sh installs it)"
fi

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
    if [ $? -eq 1 ] && [ "$out" = "$(emmc_usage /usr/bin/corvalith-emmc)" ]; then
        echo "ok: corvalith-emmc starts in a minimal root filesystem"
    else
        fail "corvalith-emmc in a minimal root filesystem: $out"
    fi
    out=$(chroot "$root" "${run[@]}" /usr/bin/corvalith-io 2>&1)
    if [ $? -eq 2 ] && [ "$out" = "$io_usage" ]; then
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
