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

info=$(cat "$dir/fb.info" 2>/dev/null)
w=${info%%x*}
h=${info#*x}
h=${h%% *}
bpp=${info#*bpp=}
bpp=${bpp%% *}
playing="Corvalith rotating cube | ${w}x${h} XRGB8888 | tracker audio"

check_no_libc() {
    begin "static: the root has no C library; a dynamic program cannot start"
    want_file "$dir/lib.ls" $'modules\n' "/lib"
    want_status "$dir/control.status" 127
    finish
    echo "     | control: $(cat "$dir/control.err")"
}

check_headless() { # time limit 300 s
    begin "static: headless frames equal the dynamic build's"
    want_status "$dir/headless.status" 0
    want_file "$dir/headless.err" "" "standard error"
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
    want_status "$dir/music.status" 0
    want_line "$dir/music.out" 1 "$playing" banner
    want_report "$dir/music.out"
    want_music "$dir/music.err" hw:0,0 '^cube music: ALSA underrun [0-9]+$'
    want_song "$dir/song.raw" "$dir/rec" "$dir/music.err"
    if [ -f "$dir/cube-a.ppm" ]; then
        want_frame "cube-a.ppm from the screen" "$w" "$h" "$dir/cube-a.ppm"
    else
        want "snapshot cube-a.ppm did not come back"
    fi
    finish
    show "$dir/music.out" "$dir/music.err"
}

pcm_check() { # DEVICE
    begin "static: music through ALSA's \"$1\""
    want_status "$dir/pcm-$1.status" 0
    want_line "$dir/pcm-$1.out" 1 "$playing" banner
    grep -qE "^cube music: $1, S(16|24)_LE, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames\$" "$dir/pcm-$1.err" ||
        want "start message for $1: got $(quoted "$dir/pcm-$1.err")"
    local other
    other=$(grep -v -e "^cube music: $1, S" -e '^cube music: ALSA underrun' "$dir/pcm-$1.err" || true)
    [ -z "$other" ] || want "unexpected messages on standard error: $other"
    finish
    echo "     | $(head -n 1 "$dir/pcm-$1.err")"
}
check_plughw() { pcm_check plughw:0,0; }
check_default() { pcm_check default; }

check_no_alsa_config() {
    begin "static: without ALSA's configuration the cube runs silent"
    want_status "$dir/noconf.status" 0
    want_line "$dir/noconf.out" 1 "Corvalith rotating cube | ${w}x${h} XRGB8888 | silent" banner
    # (alsa-lib's own messages, "ALSA lib ...", come first.)
    [ "$(tail -n 1 "$dir/noconf.err")" = "cube music: open hw:0,0: No such file or directory" ] ||
        want "standard error: expected to end in \"cube music: open hw:0,0: No such file or directory\", got $(quoted "$dir/noconf.err")"
    local other
    other=$(grep -v -e '^ALSA lib ' -e '^cube music: open hw:0,0: ' "$dir/noconf.err" || true)
    [ -z "$other" ] || want "unexpected messages on standard error: $other"
    finish
}

check_bars() {
    begin "static: framebuffer bars at the exact value, memory restored"
    want_status "$dir/fb.status" 0
    want_file "$dir/fb.err" "" "standard error"
    want_file "$dir/fb.out" "Kavrilon | /dev/fb0: ${w}x${h}, $bpp bpp. Eight color bars for 3 seconds, then restore."$'\n' "standard output"
    grep -q '^ok' "$dir/fb.bars" || want "while the bars are held: $(cat "$dir/fb.bars")"
    want_file "$dir/fb.verify" $'ok\n' "framebuffer memory after the run"
    finish
}

check_events() {
    begin "static: events from a uinput device, in order"
    want_status "$dir/ev.status" 0
    want_file "$dir/ev.err" "" "standard error"
    want_file "$dir/ev.out" "Kavrilon | Read-only input events from $(cat "$dir/ev.node") (2 seconds).
type=1 code=30 value=1
type=0 code=0 value=0
type=2 code=0 value=-5
type=0 code=0 value=0
" "standard output"
    finish
}

check_emmc_refuses() {
    begin "static: corvalith-emmc refuses a disk too small"
    want_status "$dir/emmc.status" 1
    want_file "$dir/emmc.out" "" "standard output"
    want_file "$dir/emmc.err" $'A writable filesystem with 576 MiB free is required\n' "standard error"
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
    want_status "$dir/nohome-$1.status" 0
    want_line "$dir/nohome-$1.out" 1 "$playing" banner
    want_report "$dir/nohome-$1.out"
    grep -qE '^cube music: hw:0,0, S16_LE, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames$' "$dir/nohome-$1.err" ||
        want "start message: got $(quoted "$dir/nohome-$1.err")"
    finish
}
check_no_home_passwd_empty() { no_home_check empty; }
check_no_home_passwd_absent() { no_home_check absent; }
