# The cube and the colour bars on a display with a monitor (one row of
# lab/groups/display/rows per driver): what the monitor actually shows, in
# pictures the host asks qemu for (QMP screendump) every 0.5 s while the guest
# runs, and the CRTC state and framebuffer memory read back in the guest. The
# guest marks the moments the judge needs (files /out/mark.NAME, seen by the
# host's shooter).
guest_timeout=240
guest_options=(--display "$row" --monitor "$dir/monitor")

shots=$dir/monitor
# The name the programs are built with unless told another.
default_driver=$(sed -n 's/^CORVALITH_DRM_DRIVER:[A-Z]*=//p' "$static_build/CMakeCache.txt" 2>/dev/null)
# When a mark was seen; the pictures asked for after FROM and written before
# TO (times in seconds, host clock of the shooter).
mark_time() { awk -v m="$1" '$2 == "mark" && $3 == m { print $1 }' "$shots/shots.txt" 2>/dev/null; }
shots_between() {
    awk -v a="$1" -v b="$2" '$3 == "shot" && $1 >= a && $2 <= b { print $4 }' "$shots/shots.txt" 2>/dev/null
}
shot_file() { echo "$shots/shot-$1.ppm"; }
first_shot_after() { shots_between "$1" 1e9 | head -n 1; }
plus() { awk -v t="$1" -v d="$2" 'BEGIN { print t + d }'; }

# The console's picture, before the cube, and the monitor's size.
console_shot=$(shot_file "$(first_shot_after "$(mark_time cube-before)")")
size=$(sed -n 2p "$console_shot" 2>/dev/null)
w=${size% *}
h=${size#* }

# The first picture after time T is the console's, as before the cube.
want_console_after() { # T
    local b
    b=$(shot_file "$(first_shot_after "$1")")
    [ -f "$console_shot" ] && [ -f "$b" ] || want "no picture of the console before the cube, or none after the run"
    cmp -s "$console_shot" "$b" ||
        want "the picture after the run ($(basename "$b")) is not the console's ($(basename "$console_shot"))"
}

check_cube_moves() {
    begin "display $row: the cube moves on the monitor, then the console is back"
    want_status "$dir/cube.status" 0
    want_file "$dir/cube.err" "" "standard error"
    want_line "$dir/cube.out" 1 "Corvalith rotating cube | ${w}x${h} XRGB8888 | silent" "banner (the monitor's size)"
    want_report "$dir/cube.out"
    # The run presents for 5 s from its banner; the mark comes up to 0.1 s
    # after the banner and is seen up to a picture's time later.
    local banner_t during n distinct
    banner_t=$(mark_time cube-banner)
    during=$(shots_between "$banner_t" "$(plus "$banner_t" 4.3)")
    distinct=$(for n in $during; do md5sum <"$(shot_file "$n")"; done | sort -u | wc -l)
    [ "$distinct" -ge 4 ] ||
        want "pictures of the monitor during the run: $distinct distinct among $(echo "$during" | grep -c .), expected at least 4"
    for n in $during; do
        want_frame "picture $n during the run" "$w" "$h" "$(shot_file "$n")"
    done
    want_console_after "$(mark_time cube-after)"
    finish
    echo "     | $(sed -n 2p "$dir/cube.out"); $distinct distinct pictures among $(echo "$during" | grep -c .) taken during the run"
}

check_sigterm() {
    begin "display $row: SIGTERM mid-run, then the console is back"
    want_status "$dir/term.status" 0
    want_file "$dir/term.err" "" "standard error"
    want_report "$dir/term.out"
    # The cube was on the monitor before the signal.
    local n
    n=$(shots_between "$(mark_time term-banner)" "$(plus "$(mark_time term-kill)" -0.2)" | tail -n 1)
    if [ -z "$n" ]; then
        want "no picture taken between the banner and the signal"
    else
        want_frame "picture $n before the signal" "$w" "$h" "$(shot_file "$n")"
    fi
    want_console_after "$(mark_time term-after)"
    finish
}

# Every CRTC of every card at step LABEL: "cardN.crtcID=FB@X,Y:WxH:CONNECTORS"
# (or "=off"), one per line.
crtcs_all() { sed -n "s/^$1+all //p" "$dir/crtc.txt" 2>/dev/null | tr ' ' '\n'; }

check_crtc_restored() {
    begin "display $row: the CRTC shows our framebuffer, then the console's again, after the end and after SIGTERM; every other CRTC left alone"
    local console step during all others
    console=$(crtc cube-before)
    all=$(crtcs_all cube-before)
    [[ $console == *"mode=${w}x${h} "*console=1 ]] || want "the console's CRTC state before: \"$console\""
    [ -n "$all" ] || want "no state of every CRTC before the cube"
    for step in cube term; do
        during=$(crtc $step-during)
        case $during in
        *"mode=${w}x${h} x=0 y=0 fb_size=${w}x${h} fb_bpp=32 console=0") ;;
        *) want "$step run, during: expected a ${w}x${h} 32 bpp framebuffer other than the console's, got \"$during\"" ;;
        esac
        # The CRTCs that did not show the console are as they were while
        # the cube runs: exactly one line differs, with the same connectors.
        others=$(diff <(echo "$all") <(crtcs_all $step-during) | grep -c '^>' || true)
        [ "$others" = 1 ] || want "$step run, during: $others CRTC states differ from before (expected the console's alone): $(crtcs_all $step-during | tr '\n' ' ')"
        [ "$(crtc $step-after)" = "$console" ] ||
            want "$step run, after: expected the console's state \"$console\", got \"$(crtc $step-after)\""
        [ "$(crtcs_all $step-after)" = "$all" ] ||
            want "$step run, after: every CRTC expected as before ($(echo $all)), got $(crtcs_all $step-after | tr '\n' ' ')"
    done
    finish
    echo "     | before: $(echo $all)"
    echo "     | during: $(crtcs_all cube-during | tr '\n' ' ')"
    echo "     | after:  $(crtcs_all cube-after | tr '\n' ' '); after SIGTERM: $(crtcs_all term-after | tr '\n' ' ')"
}

check_refused_without_name() {
    begin "display $row: without the driver's name the tarball's cube is refused, the screen untouched"
    want_status "$dir/refused.status" 1
    want_file "$dir/refused.err" "open Brevantix DRM display: No such device"$'\n' "standard error"
    want_file "$dir/refused.out" "" "standard output"
    [ "$(crtc refused-after)" = "$(crtc cube-before)" ] ||
        want "the CRTC after the refusal: expected \"$(crtc cube-before)\", got \"$(crtc refused-after)\""
    [ "$(crtcs_all refused-after)" = "$(crtcs_all cube-before)" ] ||
        want "every CRTC after the refusal: expected as before"
    finish
}

check_bars_on_monitor() {
    begin "display $row: corvalith-io framebuffer shows the bars on the monitor, then the console"
    want_status "$dir/fb.status" 0
    want_file "$dir/fb.err" "" "standard error"
    # The hold lasts 3 s from the line; fbdev sends written pages within
    # about half a second.
    local hold_t held judged rc=0
    hold_t=$(mark_time fb-hold)
    held=$(shots_between "$(plus "$hold_t" 0.8)" "$(plus "$hold_t" 2.4)" | tail -n 1)
    if [ -z "$held" ]; then
        want "no picture taken during the hold"
    else
        judged=$("$judges/monitor" bars "$w" "$h" "$(shot_file "$held")" 2>&1) || rc=$?
        echo "     | $judged"
        [ $rc = 0 ] || want "during the hold: $judged"
    fi
    want_console_after "$(plus "$(mark_time fb-after)" 0.7)"
    finish
}

check_bars_in_memory() {
    local info bpp
    info=$(cat "$dir/mem.info")
    bpp=${info#*bpp=}
    bpp=${bpp%% *}
    begin "display $row: framebuffer bars at the exact value in its memory, memory restored"
    [[ $info == "${w}x${h} "* ]] || want "fbdev geometry: expected ${w}x${h}, got \"$info\""
    want_status "$dir/mem.status" 0
    want_file "$dir/mem.err" "" "standard error"
    want_file "$dir/mem.out" "Kavrilon | /dev/fb0: ${w}x${h}, $bpp bpp. Eight color bars for 3 seconds, then restore."$'\n' "standard output"
    grep -q '^ok' "$dir/mem.bars" || want "while the bars are held: $(cat "$dir/mem.bars")"
    want_file "$dir/mem.verify" $'ok\n' "framebuffer memory after the run"
    finish
    echo "     | $info; bars: $(cat "$dir/mem.bars")"
}

# The README's recipes name this display's driver, the one name the kernel
# gives it (debugfs), and the tarball's cube, built with the default name,
# runs on it told that name.
check_recipe() {
    local which name
    begin "display $row: the README's driver-name recipe names the display; the tarball's cube runs on it with that name"
    for which in devices log debugfs; do
        [ "$(recipe_lines $which | sort -u | wc -l)" = 1 ] ||
            want "the $which recipe differs between the README, the manual page and the tarball's README: $(recipe_lines $which | tr '\n' '|')"
    done
    name=$(cat "$dir/recipe-devices.out" 2>/dev/null)
    [[ $name =~ ^[A-Za-z0-9_-]+$ ]] || want "the recipe through corvalith-io devices printed $(quoted "$dir/recipe-devices.out"), errors $(quoted "$dir/recipe-devices.err")"
    want_file "$dir/recipe-log.out" "$name"$'\n' "the recipe from the kernel's log"
    want_file "$dir/recipe-debugfs.out" "$name"$'\n' "the debugfs recipe"
    want_status "$dir/version.status" 0
    want_file "$dir/version.out" "corvalith-cube $release (DRM driver $default_driver)"$'\n' "corvalith-cube-tarball --version (the default name)"
    want_status "$dir/cube.status" 0
    finish
    echo "     | recipe: $name; corvalith-cube-tarball --version: $(cat "$dir/version.out" 2>/dev/null)"
}
