# The lab's "static" group, sourced by checks.sh: the static board build in a
# root without a C library (lab.sh run --no-libc: /lib holds nothing but the
# modules; no loader, no libc, no alsa-lib; ALSA's configuration files stay).
# A dynamic program run there first must fail to start, so the checks cannot
# pass by finding a library after all.

static_guest() {
    local dir=$work/static script=$work/static.sh
    [ -x "$lab/rootfs/lab/static/corvalith-cube" ] || return 0
    { guest_prelude; cat "$lab_src/guest/static-no-home.sh" "$lab_src/guest/static.sh"; } >"$script"
    guest "$dir" 300 "$script" --no-libc --disk 64 >"$dir.log" 2>&1 || true
    static_board_root_guest
}

# The static cube in a root like many boards' own: a C library, ALSA's default
# device a plugin in a shared object, and users and groups looked up through
# "compat" in /etc/nsswitch.conf. The dynamic cube, the control, loads the
# plugin and plays through it.
static_board_root_guest() {
    local dir=$work/static-board script=$work/static-board.sh
    { guest_prelude; cat "$lab_src/guest/static-board.sh"; } >"$script"
    guest "$dir" 300 "$script" >"$dir.log" 2>&1 || true
}

static_board_root_judge() {
    local dir=$work/static-board
    if [ ! -x "$lab/rootfs/lab/static/corvalith-cube" ]; then
        skip "static: board root with a plugin in a shared object and \"compat\" lookups" "no static build (scripts/deps.sh builds the static alsa-lib)"
        return
    fi
    cat "$dir.log"
    if [ ! -f "$dir/crtc.txt" ] || ! grep -q '^mixed-after' "$dir/crtc.txt"; then
        fail "static: board root guest run" "the guest did not finish its script (see above)"
        return
    fi
    crtc() { sed -n "s/^$1 //p" "$dir/crtc.txt"; }
    local console mode w h
    console=$(crtc before)
    mode=${console#*mode=}
    mode=${mode%% *}
    w=${mode%x*} h=${mode#*x}
    local playing="Corvalith rotating cube | ${w}x${h} XRGB8888 | tracker audio"
    local silent="Corvalith rotating cube | ${w}x${h} XRGB8888 | silent"

    begin "static: board root: the dynamic cube plays through the plugin in a shared object"
    want_file "$dir/plugins.ls" $'libasound_module_pcm_labfwd.so\n' "alsa-lib's plugin directory"
    want_status "$dir/control.status" 0
    [ "$(sed -n 1p "$dir/control.out")" = "$playing" ] ||
        want "banner: expected \"$playing\", got \"$(sed -n 1p "$dir/control.out")\""
    grep -qE '^cube music: default, S16_LE, 48000 Hz stereo' "$dir/control.err" ||
        want "start message: got $(quoted "$dir/control.err")"
    finish

    local dev banner
    for dev in default mixed; do
        if [ $dev = default ]; then
            begin "static: board root: \"default\" in a shared object fails to open, the cube runs silent"
            banner=$silent
            # (alsa-lib's own message, "ALSA lib ...", names the shared object.)
            [ "$(tail -n 1 "$dir/$dev.err")" = "cube music: open default: No such device or address" ] ||
                want "standard error: expected to end in \"cube music: open default: No such device or address\", got $(quoted "$dir/$dev.err")"
            grep -q '^ALSA lib .*libasound_module_pcm_labfwd.so' "$dir/$dev.err" ||
                want "alsa-lib did not name the shared object: $(quoted "$dir/$dev.err")"
        else
            begin "static: board root: dmix with ipc_gid from /etc/group under \"group: compat\" plays"
            banner=$playing
            grep -qE '^cube music: mixed, S(16|24)_LE, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames$' "$dir/$dev.err" ||
                want "start message: got $(quoted "$dir/$dev.err")"
        fi
        want_status "$dir/$dev.status" 0
        [ "$(sed -n 1p "$dir/$dev.out")" = "$banner" ] ||
            want "banner: expected \"$banner\", got \"$(sed -n 1p "$dir/$dev.out")\""
        grep -qE '^Presented [0-9]+ frames in [0-9]+\.[0-9]{3} seconds \([0-9]+\.[0-9]{2} fps\)$' "$dir/$dev.out" ||
            want "no report line: $(quoted "$dir/$dev.out")"
        if [ ! -s "$dir/$dev.maps" ]; then
            want "no memory map of the running cube"
        elif grep -q '\.so' "$dir/$dev.maps"; then
            want "shared objects mapped into the static cube: $(grep -o '[^ ]*\.so[^ ]*' "$dir/$dev.maps" | sort -u | tr '\n' ' ')"
        fi
        [ "$(crtc "$dev-after")" = "$console" ] ||
            want "console after: expected \"$console\", got \"$(crtc "$dev-after")\""
        finish
        sed 's/^/     | /' "$dir/$dev.out" "$dir/$dev.err"
    done
}

static_judge() {
    local dir=$work/static
    if [ ! -x "$lab/rootfs/lab/static/corvalith-cube" ]; then
        skip "static: the programs in a root without a C library" "no static build (scripts/deps.sh builds the static alsa-lib)"
        return
    fi
    cat "$dir.log"
    if [ ! -f "$dir/noconf.status" ]; then
        fail "static: guest run" "the guest did not finish its script (see above)"
        return
    fi

    begin "static: the root has no C library; a dynamic program cannot start"
    want_file "$dir/lib.ls" $'modules\n' "/lib"
    want_status "$dir/control.status" 127
    finish
    echo "     | control: $(cat "$dir/control.err")"

    begin "static: headless frames equal the dynamic build's"
    want_status "$dir/headless.status" 0
    want_file "$dir/headless.err" "" "standard error"
    local ref=$dir/reference letter
    mkdir -p "$ref"
    if ! qemu-aarch64-static "$top/build/aarch64/cube/corvalith-cube" --headless --snapshots "$ref" >/dev/null 2>&1 &&
         ! "$top/build/aarch64/cube/corvalith-cube" --headless --snapshots "$ref" >/dev/null 2>&1; then
        want "the dynamic board build's headless run failed on the host"
    fi
    for letter in a b c; do
        cmp -s "$dir/headless/cube-$letter.ppm" "$ref/cube-$letter.ppm" ||
            want "cube-$letter.ppm differs from the dynamic build's: $(cmp "$dir/headless/cube-$letter.ppm" "$ref/cube-$letter.ppm" 2>&1 | head -n 1)"
    done
    finish

    local info w h bpp
    info=$(cat "$dir/fb.info")
    w=${info%%x*}
    h=${info#*x}
    h=${h%% *}
    bpp=${info#*bpp=}
    bpp=${bpp%% *}

    begin "static: the cube on the display, music on the loopback card sample for sample"
    want_status "$dir/music.status" 0
    local banner="Corvalith rotating cube | ${w}x${h} XRGB8888 | tracker audio"
    [ "$(sed -n 1p "$dir/music.out")" = "$banner" ] || want "banner: expected \"$banner\", got \"$(sed -n 1p "$dir/music.out")\""
    grep -qE '^Presented [0-9]+ frames in [0-9]+\.[0-9]{3} seconds \([0-9]+\.[0-9]{2} fps\)$' "$dir/music.out" ||
        want "no report line: $(quoted "$dir/music.out")"
    grep -qE '^cube music: hw:0,0, S16_LE, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames$' "$dir/music.err" ||
        want "start message: expected \"cube music: hw:0,0, S16_LE, 48000 Hz stereo, period=P buffer=B frames\", got $(quoted "$dir/music.err")"
    local underruns
    underruns=$(grep -c '^cube music: ALSA underrun' "$dir/music.err" || true)
    want_file "$dir/rec.err" "" "recorder's standard error"
    grep -q ' overruns 0$' "$dir/rec.out" || want "the recorder lost frames: $(quoted "$dir/rec.out")"
    local judged rc=0
    if [ -f "$dir/song.raw" ]; then
        judged=$("$lab/host/song-check" "$dir/song.raw" "$underruns") || rc=$?
        echo "$judged" | sed 's/^/     | /'
        [ $rc = 0 ] || want "recording: $(echo "$judged" | grep '^  ' | tr -s ' ' | tr '\n' ';')"
    else
        want "the recording did not come back"
    fi
    if [ -f "$dir/cube-a.ppm" ]; then
        rc=0
        judged=$("$lab/host/frame-check" "$w" "$h" "$dir/cube-a.ppm") || rc=$?
        [ $rc = 0 ] || want "cube-a.ppm from the screen: $judged"
    else
        want "snapshot cube-a.ppm did not come back"
    fi
    finish
    sed 's/^/     | /' "$dir/music.out" "$dir/music.err"

    local dev other
    for dev in plughw:0,0 default; do
        begin "static: music through ALSA's \"$dev\""
        want_status "$dir/pcm-$dev.status" 0
        [ "$(sed -n 1p "$dir/pcm-$dev.out")" = "$banner" ] ||
            want "banner: expected \"$banner\", got \"$(sed -n 1p "$dir/pcm-$dev.out")\""
        grep -qE "^cube music: $dev, S(16|24)_LE, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames\$" "$dir/pcm-$dev.err" ||
            want "start message for $dev: got $(quoted "$dir/pcm-$dev.err")"
        other=$(grep -v -e "^cube music: $dev, S" -e '^cube music: ALSA underrun' "$dir/pcm-$dev.err" || true)
        [ -z "$other" ] || want "unexpected messages on standard error: $other"
        finish
        echo "     | $(head -n 1 "$dir/pcm-$dev.err")"
    done

    begin "static: without ALSA's configuration the cube runs silent"
    want_status "$dir/noconf.status" 0
    [ "$(sed -n 1p "$dir/noconf.out")" = "Corvalith rotating cube | ${w}x${h} XRGB8888 | silent" ] ||
        want "banner: got \"$(sed -n 1p "$dir/noconf.out")\""
    # (alsa-lib's own messages, "ALSA lib ...", come first.)
    [ "$(tail -n 1 "$dir/noconf.err")" = "cube music: open hw:0,0: No such file or directory" ] ||
        want "standard error: expected to end in \"cube music: open hw:0,0: No such file or directory\", got $(quoted "$dir/noconf.err")"
    other=$(grep -v -e '^ALSA lib ' -e '^cube music: open hw:0,0: ' "$dir/noconf.err" || true)
    [ -z "$other" ] || want "unexpected messages on standard error: $other"
    finish

    begin "static: framebuffer bars at the exact value, memory restored"
    want_status "$dir/fb.status" 0
    want_file "$dir/fb.err" "" "standard error"
    want_file "$dir/fb.out" "Kavrilon | /dev/fb0: ${w}x${h}, $bpp bpp. Eight color bars for 3 seconds, then restore."$'\n' "standard output"
    grep -q '^ok' "$dir/fb.bars" || want "while the bars are held: $(cat "$dir/fb.bars")"
    want_file "$dir/fb.verify" $'ok\n' "framebuffer memory after the run"
    finish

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

    begin "static: corvalith-emmc refuses a disk too small"
    want_status "$dir/emmc.status" 1
    want_file "$dir/emmc.out" "" "standard output"
    want_file "$dir/emmc.err" $'A writable filesystem with 576 MiB free is required\n' "standard error"
    finish

    # The static build for the lab's display driver, packed as a board
    # engineer packs it for a driver other than the default one.
    begin "static: a tarball for another display driver names it, and so does its cube"
    local tgz=$work/static-tgz release name version
    mkdir -p "$tgz"
    release=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$lab/aarch64-static/CMakeCache.txt")
    name=corvalith-tools-$release-aarch64-static-$drm_driver
    if ! (cmake --build "$lab/aarch64-static" -j"$(nproc)" && cd "$lab/aarch64-static" &&
          cpack -G TGZ -B "$tgz") >"$tgz/cpack.log" 2>&1; then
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

# The static cube without HOME and with /etc/passwd empty or absent (the guest
# part is guest/static-no-home.sh, run by static_guest): the music plays on
# the loopback card, no crash.
static_no_home_judge() {
    local dir=$work/static passwd banner
    if [ ! -x "$lab/rootfs/lab/static/corvalith-cube" ]; then
        skip "static: without HOME and a user entry in /etc/passwd" "no static build (scripts/deps.sh builds the static alsa-lib)"
        return
    fi
    banner="Corvalith rotating cube | $(sed 's/ .*//' "$dir/fb.info" 2>/dev/null) XRGB8888 | tracker audio"
    for passwd in empty absent; do
        begin "static: without HOME and with /etc/passwd $passwd the cube plays"
        want_status "$dir/nohome-$passwd.status" 0
        [ "$(sed -n 1p "$dir/nohome-$passwd.out")" = "$banner" ] ||
            want "banner: expected \"$banner\", got \"$(sed -n 1p "$dir/nohome-$passwd.out")\""
        grep -qE '^Presented [0-9]+ frames in [0-9]+\.[0-9]{3} seconds \([0-9]+\.[0-9]{2} fps\)$' "$dir/nohome-$passwd.out" ||
            want "no report line: $(quoted "$dir/nohome-$passwd.out")"
        grep -qE '^cube music: hw:0,0, S16_LE, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames$' "$dir/nohome-$passwd.err" ||
            want "start message: got $(quoted "$dir/nohome-$passwd.err")"
        finish
    done
}
