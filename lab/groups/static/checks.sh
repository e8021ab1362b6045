# The static board build (the aarch64-static preset) in a root without a C
# library (run --no-libc: /lib holds nothing but the modules; no loader, no
# libc, no alsa-lib; ALSA's configuration files stay). A dynamic program run
# there first must fail to start, so the checks cannot pass by finding a
# library after all.
guest_timeout=300
# Its sound is judged sample for sample, underruns allowed, and nothing by its
# timing: the guest runs beside the others.
guest_alongside=yes
guest_options=(--no-libc --disk 64)

read_fb_info fb
w=$fb_w h=$fb_h

check_no_libc() {
    begin "static: the root has no C library; a dynamic program cannot start"
    want_file "$dir/lib.ls" $'modules\n' "/lib"
    want_step control 127
    finish
    echo "     | control: $(cat "$(step_err control)")"
}

check_headless() { # time limit 300 s
    begin "static: headless frames equal the dynamic build's"
    want_step headless 0 ""
    local ref=$dir/reference letter
    rm -rf "$ref"
    mkdir -p "$ref"
    qemu-aarch64-static "$board_build/cube/corvalith-cube" --headless --snapshots "$ref" >/dev/null 2>&1 ||
        want "the dynamic board build's headless run failed on the host"
    for letter in a b c; do
        cmp -s "$dir/headless/cube-$letter.ppm" "$ref/cube-$letter.ppm" ||
            want "cube-$letter.ppm differs from the dynamic build's: $(cmp "$dir/headless/cube-$letter.ppm" "$ref/cube-$letter.ppm" 2>&1 | head -n 1)"
    done
    finish
}

check_music() {
    begin "static: the cube on the display, music on the loopback card sample for sample"
    want_step music 0
    want_banner music "$w" "$h" "tracker audio"
    want_report music
    want_music music hw:0,0 '^cube music: ALSA underrun [0-9]+$'
    want_song "$dir/song.raw" rec music
    if [ -f "$dir/cube-a.ppm" ]; then
        want_frame "cube-a.ppm from the screen" "$w" "$h" "$dir/cube-a.ppm"
    else
        want "snapshot cube-a.ppm did not come back"
    fi
    finish
    show_step music
}

pcm_check() { # DEVICE
    begin "static: music through ALSA's \"$1\""
    want_step "pcm-$1" 0
    want_banner "pcm-$1" "$w" "$h" "tracker audio"
    want_start "pcm-$1" "$1" 'S(16|24)_LE'
    local other
    other=$(grep -v -e "^cube music: $1, S" -e '^cube music: ALSA underrun' "$(step_err "pcm-$1")" || true)
    [ -z "$other" ] || want "unexpected messages on standard error: $other"
    finish
    echo "     | $(head -n 1 "$(step_err "pcm-$1")")"
}
check_plughw() { pcm_check plughw:0,0; }
check_default() { pcm_check default; }

check_no_alsa_config() {
    begin "static: without ALSA's configuration the cube runs silent"
    want_step noconf 0
    want_banner noconf "$w" "$h" silent
    # (alsa-lib's own messages, "ALSA lib ...", come first.)
    want_last_err noconf "cube music: open hw:0,0: No such file or directory"
    local other
    other=$(grep -v -e '^ALSA lib ' -e '^cube music: open hw:0,0: ' "$(step_err noconf)" || true)
    [ -z "$other" ] || want "unexpected messages on standard error: $other"
    finish
}

check_bars() {
    begin "static: framebuffer bars at the exact value, memory restored"
    want_bars fb
    finish
}

check_events() {
    begin "static: events from a uinput device, in order"
    want_step ev 0 "" "Kavrilon | Read-only input events from $(cat "$dir/ev.node") (2 seconds).
type=1 code=30 value=1
type=0 code=0 value=0
type=2 code=0 value=-5
type=0 code=0 value=0
"
    finish
}

check_emmc_refuses() {
    begin "static: corvalith-emmc refuses a disk too small"
    want_step emmc 1 $'A writable filesystem with 576 MiB free is required\n' ""
    finish
}

# The static build for the lab's display driver (built by the setup), packed
# as a board engineer packs it for a driver other than the default one.
check_tarball() { # time limit 300 s
    begin "static: a tarball for another display driver names it, and so does its cube"
    local tgz=$dir/tgz build=$lab/aarch64-static name version
    rm -rf "$tgz"
    mkdir -p "$tgz"
    name=corvalith-tools-$release-aarch64-static-$drm_driver
    if ! (cd "$build" && cpack -G TGZ -B "$tgz") >"$tgz/cpack.log" 2>&1; then
        want "cpack in the lab's static build failed: $(tail -n 5 "$tgz/cpack.log" | tr '\n' ' ')"
    elif [ ! -f "$tgz/$name.tar.gz" ]; then
        want "no $name.tar.gz; cpack made: $(cd "$tgz" && echo *.tar.gz)"
    else
        tar -xzf "$tgz/$name.tar.gz" -C "$tgz"
        version=$(qemu-aarch64-static "$tgz/$name/bin/corvalith-cube" --version 2>&1)
        [ "$version" = "corvalith-cube $release (DRM driver $drm_driver)" ] ||
            want "its corvalith-cube --version: expected \"corvalith-cube $release (DRM driver $drm_driver)\", got \"$version\""
    fi
    finish
    echo "     | $name.tar.gz: $(qemu-aarch64-static "$tgz/$name/bin/corvalith-cube" --version 2>&1)"
}

# The static cube without HOME and with /etc/passwd empty or absent: the music
# plays on the loopback card, no crash.
no_home_check() { # empty|absent
    begin "static: without HOME and with /etc/passwd $1 the cube plays"
    want_step "nohome-$1" 0
    want_banner "nohome-$1" "$w" "$h" "tracker audio"
    want_report "nohome-$1"
    want_start "nohome-$1" hw:0,0
    finish
}
check_no_home_passwd_empty() { no_home_check empty; }
check_no_home_passwd_absent() { no_home_check absent; }
