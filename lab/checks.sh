# The lab's checks, sourced by lab.sh after the setup. Each group boots one
# guest that runs a script of steps and leaves what it saw in /out; the host
# then judges those files. Every check prints PASS, FAIL (with what was
# expected and what came) or SKIP (with the reason); the last line is
# "lab: N passed, N failed, N skipped".

lab_passed=0
lab_failed=0
lab_skipped=0

pass() {
    echo "PASS $1"
    lab_passed=$((lab_passed + 1))
}
fail() {
    local name=$1
    shift
    echo "FAIL $name"
    printf '     %s\n' "$@"
    lab_failed=$((lab_failed + 1))
}
skip() {
    echo "SKIP $1: $2"
    lab_skipped=$((lab_skipped + 1))
}

# Shows a file's bytes as a quoted C string, for expected-versus-got lines.
quoted() { printf '"%s"' "$(sed -z 's/\\/\\\\/g; s/\n/\\n/g' "$1" 2>/dev/null)"; }
file_is() { [ "$(cat "$1" 2>/dev/null; echo .)" = "$(printf '%s' "$2"; echo .)" ]; }

# A judgement that collects the reasons a check fails.
begin() {
    check_name=$1
    check_problems=()
}
want() { check_problems+=("$*"); }
want_file() { # FILE EXPECTED_TEXT WHAT
    file_is "$1" "$2" || want "$3: expected $(printf '"%s"' "$(printf '%s' "$2" | sed -z 's/\n/\\n/g')"), got $(quoted "$1")"
}
want_status() { # FILE STATUS
    local got
    got=$(cat "$1" 2>/dev/null || echo none)
    [ "$got" = "$2" ] || want "exit status: expected $2, got $got"
}
finish() {
    if [ ${#check_problems[@]} -eq 0 ]; then
        pass "$check_name"
    else
        fail "$check_name" "${check_problems[@]}"
    fi
}

# Runs a guest script; its output files land in DIR. The guest's own output
# goes to DIR/guest.out and DIR/guest.err.
guest() { # DIR TIMEOUT SCRIPT [lab.sh run options]
    local dir=$1 timeout=$2 script=$3
    shift 3
    mkdir -p "$dir"
    local started=$SECONDS rc=0
    (run --out "$dir" --timeout "$timeout" "$@" --script "$script") \
        >"$dir/guest.out" 2>"$dir/guest.err" || rc=$?
    echo "     (guest $(basename "$dir"): $((SECONDS - started)) s, status $rc)"
    if [ $rc -ne 0 ]; then
        sed 's/^/     guest: /' "$dir/guest.err" | tail -n 20
    fi
    return $rc
}

# Common guest-side shell functions.
guest_prelude() {
    cat <<'EOF'
o=/out
# wait_for FILE TEXT TENTHS: until FILE holds TEXT.
wait_for() {
    n=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        n=$((n + 1))
        [ $n -gt $(($3 * 2)) ] && return 1
        usleep 50000
    done
}
EOF
}

# ----------------------------------------------------------------- eMMC ----

emmc_guest() {
    local dir=$work/emmc script=$work/emmc.sh
    { guest_prelude; cat "$lab_src/guest/emmc.sh"; } >"$script"
    guest "$dir" 900 "$script" --disk 700 >"$dir.log" 2>&1
}

emmc_judge() {
    local dir=$work/emmc
    cat "$dir.log"
    if [ ! -f "$dir/tmpfs.status" ]; then
        fail "emmc: guest run" "the guest did not finish its script (see above)"
        return
    fi

    begin "emmc: a full run on a fresh ext4 disk"
    want_status "$dir/full.status" 0
    want_file "$dir/full.err" "" "standard error"
    local lines
    lines=$(wc -l <"$dir/full.out")
    [ "$lines" = 7 ] || want "lines on standard output: expected 7, got $lines: $(quoted "$dir/full.out")"
    [ "$(head -n 1 "$dir/full.out")" = "Sequential direct I/O, 512 MiB per pass, queue depth 1" ] ||
        want "title: expected \"Sequential direct I/O, 512 MiB per pass, queue depth 1\", got \"$(head -n 1 "$dir/full.out")\""
    local n=2 size op line
    for size in 4 128 1024; do
        for op in write read; do
            line=$(sed -n "${n}p" "$dir/full.out")
            if [[ ! $line =~ ^$size\ KiB\ $op\ ([0-9]+\.[0-9][0-9])\ MiB/s\ \(([0-9]+\.[0-9][0-9][0-9])\ s\)$ ]]; then
                want "line $n: expected \"$size KiB $op R MiB/s (T s)\", got \"$line\""
            elif ! awk -v r="${BASH_REMATCH[1]}" -v t="${BASH_REMATCH[2]}" \
                    'BEGIN { e = 512 / t - r; exit !(t > 0 && e < 0.02 * r + 0.01 && e > -0.02 * r - 0.01) }'; then
                want "line $n: the rate is not 512 MiB over the time: \"$line\""
            fi
            n=$((n + 1))
        done
    done
    grep -q '^\.corvalith-emmc-' "$dir/full.ls" && want "a test file was left: $(grep '^\.corvalith-emmc-' "$dir/full.ls" | tr '\n' ' ')"
    cmp -s "$dir/full.after" "$dir/full.before" ||
        want "space given back: before the run $(cat "$dir/full.before"), after it $(cat "$dir/full.after")"
    finish
    sed 's/^/     | /' "$dir/full.out"

    begin "emmc: a read-only mount is refused at creation"
    want_status "$dir/ro.status" 1
    want_file "$dir/ro.out" "" "standard output"
    want_file "$dir/ro.err" $'create direct I/O test file: Read-only file system\n' "standard error"
    grep -q '^\.corvalith-emmc-' "$dir/ro.ls" && want "a test file was left"
    finish

    begin "emmc: a disk one block short of 576 MiB is refused"
    want_file "$dir/short.fill" $'available 603975680\n' "space left by the filler"
    want_status "$dir/short.status" 1
    want_file "$dir/short.out" "" "standard output"
    want_file "$dir/short.err" $'A writable filesystem with 576 MiB free is required\n' "standard error"
    grep -q '^\.corvalith-emmc-' "$dir/short.ls" && want "a test file was left"
    finish

    begin "emmc: a tmpfs (no direct I/O) is refused at creation, no file left"
    want_status "$dir/tmpfs.status" 1
    want_file "$dir/tmpfs.out" "" "standard output"
    want_file "$dir/tmpfs.err" $'create direct I/O test file: Invalid argument\n' "standard error"
    grep -q '^\.corvalith-emmc-' "$dir/tmpfs.ls" &&
        want "a test file was left on the tmpfs: $(grep '^\.corvalith-emmc-' "$dir/tmpfs.ls" | tr '\n' ' ')"
    finish
}

# ----------------------------------------------------------------- cube ----

# The recipe for the DRM driver's name, as the documents give it to a board
# engineer: WHICH is "log" (the line from the kernel's log) or "debugfs" (the
# line for a log that has wrapped). One line per document: the README, the
# manual page as man shows it, the tarball's README.
recipe_lines() { # WHICH
    local start
    case $1 in
    log) start='dmesg | ' ;;
    debugfs) start='cut -d' ;;
    esac
    grep -m1 "^$start" "$top/README.md" || echo "(none in README.md)"
    LC_ALL=C MANWIDTH=1000 man -l "$top/man/corvalith-cube.1" 2>/dev/null | sed 's/^ *//' |
        grep -m1 "^$start" || echo "(none in corvalith-cube.1)"
    grep -m1 "^$start" "$top/packaging/README.static" || echo "(none in README.static)"
}

# Guest steps: the README's recipe run as written (debugfs mounted for the
# second one), and what the cube PROGRAM says it was built for.
recipe_guest_steps() { # PROGRAM
    echo 'mount -t debugfs none /sys/kernel/debug 2>/dev/null'
    echo "{ $(recipe_lines log | head -n 1); } >\$o/recipe-log.out 2>\$o/recipe-log.err"
    echo "{ $(recipe_lines debugfs | head -n 1); } >\$o/recipe-debugfs.out 2>\$o/recipe-debugfs.err"
    echo "$1 --version >\$o/version.out 2>\$o/version.err; echo \$? >\$o/version.status"
}

# Judges the recipe's name against the one PROGRAM (the cube built for this
# display) accepts: its --version line names it, and its run on this display
# was accepted (RUN_STATUS: that run's status file).
recipe_judge() { # GROUP DIR PROGRAM RUN_STATUS
    local group=$1 dir=$2 program=$3 run_status=$4 which name
    begin "$group: the README's driver-name recipe gives the name $program accepts"
    for which in log debugfs; do
        [ "$(recipe_lines $which | sort -u | wc -l)" = 1 ] ||
            want "the $which recipe differs between the README, the manual page and the tarball's README: $(recipe_lines $which | tr '\n' '|')"
    done
    name=$(cat "$dir/recipe-log.out" 2>/dev/null)
    [[ $name =~ ^[A-Za-z0-9_-]+$ ]] || want "the recipe from the log printed $(quoted "$dir/recipe-log.out"), errors $(quoted "$dir/recipe-log.err")"
    want_file "$dir/recipe-debugfs.out" "$name"$'\n' "the debugfs recipe"
    want_status "$dir/version.status" 0
    local version
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$top/build/aarch64/CMakeCache.txt")
    want_file "$dir/version.out" "corvalith-cube $version (DRM driver $name)"$'\n' "$program --version"
    [ "$(cat "$run_status" 2>/dev/null)" = 0 ] || want "$program was not accepted on this display: status $(cat "$run_status" 2>/dev/null)"
    finish
    echo "     | recipe: $name; $program --version: $(cat "$dir/version.out" 2>/dev/null)"
}

# The interactive mode exists when the build knows the display driver setting.
cube_has_display() { grep -rqs CORVALITH_DRM_DRIVER "$top/cube/CMakeLists.txt" "$top/CMakeLists.txt"; }

cube_guest() {
    local dir=$work/cube script=$work/cube.sh
    cube_has_display || return 0
    { guest_prelude; recipe_guest_steps corvalith-cube; cat "$lab_src/guest/cube.sh"; } >"$script"
    guest "$dir" 300 "$script" >"$dir.log" 2>&1
}

cube_judge() {
    local dir=$work/cube
    if ! cube_has_display; then
        local reason="corvalith-cube in this tree has no display mode (no CORVALITH_DRM_DRIVER build setting)"
        skip "cube: the default driver name is refused, console untouched" "$reason"
        skip "cube: --mute --seconds 3 --snapshots" "$reason"
        skip "cube: the CRTC shows our framebuffer, then the console's again" "$reason"
        local sig
        for sig in INT TERM HUP; do
            skip "cube: SIG$sig ends the run with the report and the console restored" "$reason"
        done
        skip "cube: music on the loopback card is the song, sample for sample" "$reason"
        return
    fi
    cat "$dir.log"
    if [ ! -f "$dir/crtc.txt" ] || ! grep -q '^music-after' "$dir/crtc.txt"; then
        fail "cube: guest run" "the guest did not finish its script (see above)"
        return
    fi
    crtc() { sed -n "s/^$1 //p" "$dir/crtc.txt"; }
    local console
    console=$(crtc board-before)

    begin "cube: the default driver name is refused, console untouched"
    local release
    release=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$top/build/aarch64/CMakeCache.txt")
    want_file "$dir/board-version.out" "corvalith-cube $release (DRM driver brevantix)"$'\n' "the board build's --version"
    want_status "$dir/board.status" 1
    want_file "$dir/board.out" "" "standard output"
    want_file "$dir/board.err" $'open Brevantix DRM display: No such device\n' "standard error"
    [[ $console == *console=1* ]] || want "the console's CRTC state before: $console"
    [ "$(crtc board-after)" = "$console" ] || want "CRTC after the refusal: expected \"$console\", got \"$(crtc board-after)\""
    finish

    local mode=${console#*mode=}
    mode=${mode%% *}
    local w=${mode%x*} h=${mode#*x}

    begin "cube: --mute --seconds 3 --snapshots"
    want_status "$dir/run.status" 0
    want_file "$dir/run.err" "" "standard error"
    local banner="Corvalith rotating cube | ${w}x${h} XRGB8888 | silent"
    [ "$(sed -n 1p "$dir/run.out")" = "$banner" ] || want "banner: expected \"$banner\", got \"$(sed -n 1p "$dir/run.out")\""
    [ "$(sed -n 2p "$dir/run.out")" = "Snapshot /tmp/snap/cube-a.ppm" ] || want "line 2: expected \"Snapshot /tmp/snap/cube-a.ppm\", got \"$(sed -n 2p "$dir/run.out")\""
    [ "$(sed -n 3p "$dir/run.out")" = "Snapshot /tmp/snap/cube-b.ppm" ] || want "line 3: expected \"Snapshot /tmp/snap/cube-b.ppm\", got \"$(sed -n 3p "$dir/run.out")\""
    local report
    report=$(sed -n 4p "$dir/run.out")
    if [[ $report =~ ^Presented\ ([0-9]+)\ frames\ in\ ([0-9]+\.[0-9]{3})\ seconds\ \(([0-9]+\.[0-9]{2})\ fps\)$ ]]; then
        local frames=${BASH_REMATCH[1]} secs=${BASH_REMATCH[2]} fps=${BASH_REMATCH[3]}
        # The seconds are printed rounded to 0.0005 and the rate, computed from
        # the unrounded seconds, to 0.005: the rate lies between the quotients
        # of the extremes the printed seconds stand for.
        awk -v n="$frames" -v t="$secs" -v f="$fps" \
            'BEGIN { lo = n / (t + 0.0005) - 0.005; hi = n / (t - 0.0005) + 0.005; exit !(f >= lo && f <= hi) }' ||
            want "report: $frames frames in $secs s is not $fps fps"
        awk -v f="$fps" 'BEGIN { exit !(f <= 60.5 && f > 0) }' || want "report: $fps fps is not within (0, 60.5]"
        awk -v t="$secs" 'BEGIN { exit !(t >= 3.0 && t < 4.0) }' || want "report: a 3 s run took $secs s"
    else
        want "line 4: expected \"Presented N frames in T seconds (F fps)\", got \"$report\""
    fi
    [ "$(wc -l <"$dir/run.out")" = 4 ] || want "standard output: expected 4 lines, got $(quoted "$dir/run.out")"
    [ -e "$dir/cube-c.ppm" ] && want "a snapshot c was taken in a 3 s run"
    local ppm
    for ppm in cube-a cube-b; do
        if [ -f "$dir/$ppm.ppm" ]; then
            local judged rc=0
            if [ $ppm = cube-a ]; then
                judged=$("$lab/host/frame-check" "$w" "$h" "$dir/$ppm.ppm") || rc=$?
            else
                judged=$("$lab/host/frame-check" "$w" "$h" "$dir/$ppm.ppm" "$dir/cube-a.ppm") || rc=$?
            fi
            echo "$judged" | sed 's/^/     | /'
            [ $rc = 0 ] || want "$ppm.ppm: $judged"
        else
            want "$ppm.ppm did not come back"
        fi
    done
    finish
    sed 's/^/     | /' "$dir/run.out"

    begin "cube: the CRTC shows our framebuffer, then the console's again"
    local during after
    during=$(crtc run-during)
    after=$(crtc run-after)
    [ "$(crtc run-before)" = "$console" ] || want "before: expected \"$console\", got \"$(crtc run-before)\""
    case $during in
    *"fb_size=${w}x${h} fb_bpp=32 console=0") ;;
    *) want "during: expected a ${w}x${h} 32 bpp framebuffer other than the console's, got \"$during\"" ;;
    esac
    [[ $during == *"mode=${w}x${h} x=0 y=0"* ]] || want "during: expected the console's mode at 0,0, got \"$during\""
    [ "$after" = "$console" ] || want "after: expected the console's state \"$console\", got \"$after\""
    finish

    local sig
    for sig in INT TERM HUP; do
        begin "cube: SIG$sig ends the run with the report and the console restored"
        want_status "$dir/sig$sig.status" 0
        want_file "$dir/sig$sig.err" "" "standard error"
        grep -qE '^Presented [0-9]+ frames in [0-9]+\.[0-9]{3} seconds \([0-9]+\.[0-9]{2} fps\)$' "$dir/sig$sig.out" ||
            want "no report line: $(quoted "$dir/sig$sig.out")"
        [[ $(crtc "sig$sig-during") == *console=0* ]] || want "during: expected our framebuffer, got \"$(crtc "sig$sig-during")\""
        [ "$(crtc "sig$sig-after")" = "$console" ] ||
            want "after: expected the console's state \"$console\", got \"$(crtc "sig$sig-after")\""
        finish
    done

    begin "cube: music on the loopback card is the song, sample for sample"
    want_status "$dir/music.status" 0
    local mbanner="Corvalith rotating cube | ${w}x${h} XRGB8888 | tracker audio"
    [ "$(sed -n 1p "$dir/music.out")" = "$mbanner" ] || want "banner: expected \"$mbanner\", got \"$(sed -n 1p "$dir/music.out")\""
    grep -qE '^cube music: hw:0,0, S16_LE, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames$' "$dir/music.err" ||
        want "start message: expected \"cube music: hw:0,0, S16_LE, 48000 Hz stereo, period=P buffer=B frames\", got $(quoted "$dir/music.err")"
    local underruns
    underruns=$(grep -c '^cube music: ALSA underrun' "$dir/music.err" || true)
    local other
    other=$(grep -v -e '^cube music: hw:0,0, S16_LE' -e '^cube music: ALSA underrun' "$dir/music.err" || true)
    [ -z "$other" ] || want "unexpected messages on standard error: $other"
    want_file "$dir/rec.err" "" "recorder's standard error"
    grep -q ' overruns 0$' "$dir/rec.out" ||
        want "the recorder lost frames, so the recording proves nothing: $(quoted "$dir/rec.out")"
    if [ -f "$dir/song.raw" ]; then
        local judged rc=0
        judged=$("$lab/host/song-check" "$dir/song.raw" "$underruns") || rc=$?
        echo "$judged" | sed 's/^/     | /'
        [ $rc = 0 ] || want "recording: $(echo "$judged" | grep '^  ' | tr -s ' ' | tr '\n' ';')"
    else
        want "the recording did not come back"
    fi
    [ "$(crtc music-after)" = "$console" ] || want "after: expected the console's state, got \"$(crtc music-after)\""
    finish
    sed 's/^/     | /' "$dir/music.out" "$dir/music.err"

    recipe_judge cube "$dir" corvalith-cube "$dir/run.status"
}

# The picture against the sound. During a run with music, lab-scanout notes
# the vertical blanks and keeps each new picture of the cube's framebuffer (a
# grid of every eighth pixel over where the cube can be at 1024x768), and
# lab-record captures the loopback, all with CLOCK_MONOTONIC time stamps; the
# host finds the scene time of each picture and compares the picture in the
# framebuffer at each blank with the song position audible then
# (lab/host/sync_check.cpp). Once with the loopback's clock at
# its nominal rate, once with it 1 % fast (snd-aloop's rate shift, which moves
# the loopback's playback and capture side alike).
cube_sync_shifts="100000 99010"

cube_sync_guest() {
    local dir=$work/cube-sync script=$work/cube-sync.sh
    cube_has_display || return 0
    {
        guest_prelude
        echo "cube_sync_shifts=\"$cube_sync_shifts\""
        cat "$lab_src/guest/cube-sync.sh"
    } >"$script"
    guest "$dir" 400 "$script" >"$dir.log" 2>&1
}

cube_sync_judge() {
    local dir=$work/cube-sync shift
    if ! cube_has_display; then
        for shift in $cube_sync_shifts; do
            skip "cube: the picture follows the sound (rate shift $shift)" \
                "corvalith-cube in this tree has no display mode"
        done
        return
    fi
    cat "$dir.log"
    if [ ! -f "$dir/sync.done" ]; then
        fail "cube: picture and sound guest run" "the guest did not finish its script (see above)"
        return
    fi
    for shift in $cube_sync_shifts; do
        local r=$dir/sync$shift name
        if [ "$shift" = 100000 ]; then
            name="cube: the picture follows the sound on the loopback"
        else
            name="cube: the picture follows the sound with the loopback's clock 1 % fast"
        fi
        if [ "$shift" != 100000 ] && [ "$(cat "$r.mixer")" != "set 2" ]; then
            skip "$name" "the loopback's rate shift cannot be set: $(tr '\n' ' ' <"$r.mixer")"
            continue
        fi
        begin "$name"
        want_status "$r.status" 0
        grep -qE '^cube music: hw:0,0, S16_LE, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames$' "$r.err" ||
            want "start message: expected \"cube music: hw:0,0, S16_LE, ...\", got $(quoted "$r.err")"
        want_file "$r.rec.err" "" "recorder's standard error"
        grep -q ' overruns 0$' "$r.rec.out" ||
            want "the recorder lost frames, so the recording proves nothing: $(quoted "$r.rec.out")"
        want_file "$r.scan.err" "" "sampler's standard error"
        local judged rc=0
        judged=$("$lab/host/sync-check" 1024 768 "$r.scan" "$r.raw" "$r.timing") || rc=$?
        echo "$judged" | sed 's/^/     | /'
        [ $rc = 0 ] || want "offsets: $(echo "$judged" | grep '^  ' | tr -s ' ' | tr '\n' ';')"
        if [ "$shift" != 100000 ]; then
            # The loopback's clock must really have run fast for this run to
            # show anything: 100000 / shift - 1 = +1 %.
            local ppm
            ppm=$(sed -n 's/^capture clock: \([-0-9.]*\) ppm.*/\1/p' <<<"$judged")
            awk -v p="${ppm:-0}" 'BEGIN { exit !(p > 8000 && p < 12000) }' ||
                want "the loopback's clock ran ${ppm:-?} ppm off nominal, not about +10000"
        fi
        finish
        sed 's/^/     | /' "$r.out" "$r.err" "$r.scan.out"
    done
}

# ------------------------------------------------------------------- io ----

io_guest() {
    local dir=$work/io script=$work/io.sh
    [ -x "$lab/rootfs/lab/bin/corvalith-io" ] || return 0
    { guest_prelude; cat "$lab_src/guest/io.sh"; } >"$script"
    guest "$dir" 300 "$script" >"$dir.log" 2>&1
}

io_judge() {
    local dir=$work/io
    if [ ! -x "$lab/rootfs/lab/bin/corvalith-io" ]; then
        local reason="this tree builds no corvalith-io"
        skip "io: framebuffer bars at the exact value, memory restored" "$reason"
        skip "io: SIGINT during the hold restores the memory" "$reason"
        skip "io: SIGTERM during the hold restores the memory" "$reason"
        skip "io: SIGHUP during the hold restores the memory" "$reason"
        skip "io: events from a uinput device, in order" "$reason"
        skip "io: events to a full standard output fails with status 1" "$reason"
        skip "io: unplugging the device ends the monitor" "$reason"
        return
    fi
    cat "$dir.log"
    if [ ! -f "$dir/unplug.status" ]; then
        fail "io: guest run" "the guest did not finish its script (see above)"
        return
    fi
    local info
    info=$(cat "$dir/fb.info")
    local xres=${info%%x*} rest=${info#*x}
    local yres=${rest%% *} bpp=${info#*bpp=}
    bpp=${bpp%% *}

    begin "io: framebuffer bars at the exact value, memory restored"
    want_status "$dir/fb.status" 0
    want_file "$dir/fb.err" "" "standard error"
    want_file "$dir/fb.out" "Kavrilon | /dev/fb0: ${xres}x${yres}, $bpp bpp. Eight color bars for 3 seconds, then restore."$'\n' "standard output"
    grep -q '^ok' "$dir/fb.bars" || want "while the bars are held: $(cat "$dir/fb.bars")"
    want_file "$dir/fb.verify" $'ok\n' "framebuffer memory after the run"
    finish
    echo "     | $info; bars: $(cat "$dir/fb.bars")"

    local sig
    for sig in INT TERM HUP; do
        begin "io: SIG$sig during the hold restores the memory"
        want_status "$dir/fb$sig.status" 0
        want_file "$dir/fb$sig.err" "" "standard error"
        want_file "$dir/fb$sig.verify" $'ok\n' "framebuffer memory after the run"
        finish
    done

    begin "io: events from a uinput device, in order"
    local node
    node=$(cat "$dir/ev.node")
    want_status "$dir/ev.status" 0
    want_file "$dir/ev.err" "" "standard error"
    want_file "$dir/ev.out" "Kavrilon | Read-only input events from $node (3 seconds).
type=1 code=30 value=1
type=0 code=0 value=0
type=1 code=30 value=0
type=0 code=0 value=0
type=2 code=0 value=-5
type=2 code=1 value=7
type=0 code=0 value=0
type=1 code=42 value=1
type=1 code=48 value=1
type=0 code=0 value=0
type=2 code=8 value=-1
type=2 code=0 value=-300
type=0 code=0 value=0
" "standard output"
    finish

    begin "io: events to a full standard output fails with status 1"
    want_status "$dir/evfull.status" 1
    want_file "$dir/evfull.err" $'write standard output: No space left on device\n' "standard error"
    finish

    begin "io: unplugging the device ends the monitor"
    node=$(cat "$dir/unplug.node")
    want_status "$dir/unplug.status" 1
    want_file "$dir/unplug.err" $'Input device disconnected\n' "standard error"
    want_file "$dir/unplug.out" "Kavrilon | Read-only input events from $node (10 seconds).
type=1 code=28 value=1
type=0 code=0 value=0
type=1 code=28 value=0
type=0 code=0 value=0
" "standard output"
    local after
    after=$(grep -E 'exit_after_ms|still_running' "$dir/u2.out" || echo "no measurement")
    if [[ $after =~ ^exit_after_ms\ ([0-9.]+)$ ]]; then
        awk -v ms="${BASH_REMATCH[1]}" 'BEGIN { exit !(ms < 500) }' ||
            want "the monitor ended ${BASH_REMATCH[1]} ms after the unplug (at most 500 ms)"
    else
        want "the monitor did not end after the unplug: $after"
    fi
    finish
    echo "     | $after"
}

# shellcheck source=lab/checks-monitor.sh
. "$lab_src/checks-monitor.sh"
# shellcheck source=lab/checks-static.sh
. "$lab_src/checks-static.sh"
# shellcheck source=lab/checks-faults.sh
. "$lab_src/checks-faults.sh"
# shellcheck source=lab/checks-emmc-random.sh
. "$lab_src/checks-emmc-random.sh"
# shellcheck source=lab/checks-devices.sh
. "$lab_src/checks-devices.sh"

# The groups to run: all, or those that CORVALITH_LAB_ONLY names; fails on a
# name that is no group.
lab_select_groups() {
    local known=" emmc cube io monitor static faults emmc-random devices " group
    lab_groups=${CORVALITH_LAB_ONLY:-$known}
    for group in $lab_groups; do
        if [[ $known != *" $group "* ]]; then
            echo "lab: CORVALITH_LAB_ONLY names an unknown group \"$group\" (the groups are:${known% })" >&2
            return 1
        fi
    done
}

run_checks() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/corvalith-lab-checks.XXXXXX")
    local started=$SECONDS
    # The eMMC passes keep one emulated CPU busy for minutes: they run beside
    # the display, sound, input and fault checks, which run one after the
    # other (a third guest at once would starve the others' sound and display
    # timing on two cores).
    local groups=" $lab_groups " emmc_pid=
    if [[ $groups == *" emmc "* ]]; then
        emmc_guest &
        emmc_pid=$!
    fi
    [[ $groups != *" cube "* ]] || cube_guest
    [[ $groups != *" cube "* ]] || cube_sync_guest
    [[ $groups != *" io "* ]] || io_guest
    [[ $groups != *" monitor "* ]] || monitor_guest
    [[ $groups != *" static "* ]] || static_guest
    [[ $groups != *" faults "* ]] || faults_guest
    [[ $groups != *" emmc-random "* ]] || emmc_random_guest
    [[ $groups != *" devices "* ]] || devices_guest
    [ -z "$emmc_pid" ] || wait "$emmc_pid" || true
    [[ $groups != *" emmc "* ]] || emmc_judge
    [[ $groups != *" cube "* ]] || cube_judge
    [[ $groups != *" cube "* ]] || cube_sync_judge
    [[ $groups != *" io "* ]] || io_judge
    [[ $groups != *" monitor "* ]] || monitor_judge
    [[ $groups != *" static "* ]] || static_judge
    [[ $groups != *" static "* ]] || static_no_home_judge
    [[ $groups != *" static "* ]] || static_board_root_judge
    [[ $groups != *" faults "* ]] || faults_judge
    [[ $groups != *" emmc-random "* ]] || emmc_random_judge
    [[ $groups != *" devices "* ]] || devices_judge
    echo "lab: checks took $((SECONDS - started)) s; setup and checks $((SECONDS - lab_started)) s"
    if [ -n "${CORVALITH_LAB_KEEP:-}" ]; then
        echo "lab: check files kept in $work"
    else
        rm -rf "$work"
    fi
    echo "lab: $lab_passed passed, $lab_failed failed, $lab_skipped skipped"
    if [ $((lab_passed + lab_failed)) -eq 0 ]; then
        echo "lab: no check ran, so nothing was shown"
        return 1
    fi
    [ "$lab_failed" -eq 0 ]
}
