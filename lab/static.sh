# The lab's second kind of root, sourced by lab.sh: the static board build
# (the aarch64-static preset) in the guest's initramfs, which `run --no-libc`
# boots with /lib emptied of everything but the modules: no C library, no
# alsa-lib, no dynamic loader. ALSA's configuration files stay.
#
# In the guest: /lab/static/corvalith-cube (built for the lab's display
# driver), corvalith-io and corvalith-emmc (the preset's own), and
# lab-record, statically linked with the same alsa-lib. In alsa-lib's plugin
# directory of the root with a C library: libasound_module_pcm_labfwd.so, a
# plugin in a shared object (lab/plugins), which the static programs must not
# load.

static_alsa=$top/build/alsa-static/aarch64

# Builds the static programs; with no static alsa-lib (scripts/deps.sh makes
# it) there is nothing to build, and the lab's static checks say so.
build_static() {
    [ -f "$static_alsa/lib/libasound.a" ] || { say "no static alsa-lib: run scripts/deps.sh"; return 0; }
    say "building the static programs"
    [ -f "$top/build/aarch64-static/CMakeCache.txt" ] ||
        (cd "$top" && cmake --preset aarch64-static >/dev/null)
    quietly cmake --build "$top/build/aarch64-static" -j"$(nproc)" \
        --target corvalith-cube corvalith-io corvalith-emmc
    build_cube "$lab/aarch64-static" "$drm_driver" -DCORVALITH_STATIC=ON
    if stale "$lab/plugins/libasound_module_pcm_labfwd.so" "$lab_src/plugins/pcm_labfwd.c"; then
        mkdir -p "$lab/plugins"
        quietly $triplet-gcc -O2 -Wall -Wextra -shared -fPIC -DPIC \
            -o "$lab/plugins/libasound_module_pcm_labfwd.so" "$lab_src/plugins/pcm_labfwd.c" -lasound
    fi
    stale "$lab/bin-static/lab-record" "$lab_src/helpers/lab-record.c" "$static_alsa/lib/libasound.a" || return 0
    mkdir -p "$lab/bin-static"
    quietly $triplet-gcc -O2 -Wall -Wextra -static -I"$static_alsa/include" -o "$lab/bin-static/lab-record" \
        "$lab_src/helpers/lab-record.c" "$static_alsa/lib/libasound.a" -lm -lpthread -lrt
}

# Puts the static programs into the initramfs being built ($rootfs).
add_static_programs() {
    [ -x "$lab/aarch64-static/cube/corvalith-cube" ] || return 0
    mkdir -p "$rootfs/lab/static"
    cp "$lab/aarch64-static/cube/corvalith-cube" "$top/build/aarch64-static/io/corvalith-io" \
        "$top/build/aarch64-static/emmc/corvalith-emmc" "$lab/bin-static/lab-record" \
        "$rootfs/lab/static/"
    if [ -f "$lab/plugins/libasound_module_pcm_labfwd.so" ]; then
        mkdir -p "$rootfs/lib/$triplet/alsa-lib"
        cp "$lab/plugins/libasound_module_pcm_labfwd.so" "$rootfs/lib/$triplet/alsa-lib/"
    fi
}
