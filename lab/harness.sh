# The lab's judging words, sourced by lab.sh before a group's checks.sh. A
# check is one function check_NAME that says what it judges (begin), collects
# what it found wrong (want...), and ends with finish, which prints "PASS
# title" or "FAIL title" with each thing that was expected and what came.

# Shows a file's bytes as a quoted C string, for expected-versus-got lines.
quoted() { printf '"%s"' "$(sed -z 's/\\/\\\\/g; s/\n/\\n/g' "$1" 2>/dev/null)"; }
file_is() { [ "$(cat "$1" 2>/dev/null; echo .)" = "$(printf '%s' "$2"; echo .)" ]; }

begin() {
    check_title=$1
    check_problems=()
}
want() { check_problems+=("$*"); }
want_file() { # FILE EXPECTED_TEXT WHAT
    file_is "$1" "$2" || want "$3: expected $(printf '"%s"' "$(printf '%s' "$2" | sed -z 's/\n/\\n/g')"), got $(quoted "$1")"
}
finish() {
    if [ ${#check_problems[@]} -eq 0 ]; then
        check_result=pass
        echo "PASS $check_title"
    else
        check_result=fail
        echo "FAIL $check_title"
        printf '     %s\n' "${check_problems[@]}"
    fi
}

# A guest step's result (step NAME COMMAND in the guest's prelude): what the
# command wrote on standard output and standard error, and its exit status,
# in $dir/NAME.out, NAME.err and NAME.status. The words below take a step by
# its NAME; this is the one place its files are named.
step_out() { echo "$dir/$1.out"; }
step_err() { echo "$dir/$1.err"; }
step_status() { cat "$dir/$1.status" 2>/dev/null || echo none; }

# Step NAME ended with STATUS ("none": it never ended), and when they are
# given, its standard error and then its standard output are exactly STDERR
# and STDOUT ("" for nothing).
want_step() { # NAME STATUS [STDERR [STDOUT]]
    local got
    got=$(step_status "$1")
    if [ "$got" != "$2" ]; then
        if [ $# -lt 3 ]; then
            want "$1: exit status: expected $2, got $got; standard error $(quoted "$(step_err "$1")")"
        else
            want "$1: exit status: expected $2, got $got"
        fi
    fi
    [ $# -lt 3 ] || want_file "$(step_err "$1")" "$3" "$1: standard error"
    [ $# -lt 4 ] || want_file "$(step_out "$1")" "$4" "$1: standard output"
}
# Line N of step NAME's standard output is LINE.
want_line() { # NAME N LINE WHAT
    local got
    got=$(sed -n "$2p" "$(step_out "$1")" 2>/dev/null)
    [ "$got" = "$3" ] || want "$4: expected \"$3\", got \"$got\""
}
# Further figures of a check, after its result: FILE's lines, or with
# show_step NAME, step NAME's standard output and standard error.
show() { sed 's/^/     | /' "$@"; }
show_step() { show "$(step_out "$1")" "$(step_err "$1")"; }

# The length of a cube run judged by what its sound device did (played,
# refused, failed to open): the cube waits for the device no longer than its
# run and then runs silent, and a device that is more than a plain hw device
# (dmix, a plug, a plugin in a shared object) may take seconds to set up in a
# guest beside others on a busy host. The guests have it too.
sound_seconds=8

# The release the programs report, and the DRM driver's name they are built
# with unless told another (the static preset's, as a tarball ships it).
release=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$board_build/CMakeCache.txt")
default_driver=$(sed -n 's/^CORVALITH_DRM_DRIVER:[A-Z]*=//p' "$static_build/CMakeCache.txt" 2>/dev/null)

# The CRTC state lab-crtc noted at step LABEL (in $dir/crtc.txt).
crtc() { sed -n "s/^$1 //p" "$dir/crtc.txt" 2>/dev/null; }
# Every CRTC of every card at step LABEL: "cardN.crtcID=FB@X,Y:WxH:CONNECTORS"
# (or "=off"), one per line.
crtcs_all() { sed -n "s/^$1+all //p" "$dir/crtc.txt" 2>/dev/null | tr ' ' '\n'; }
# The console's CRTC state noted at LABEL, into $console, and its mode:
# $mode (WxH), $w and $h.
read_console() { # LABEL
    console=$(crtc "$1")
    mode=${console#*mode=}
    mode=${mode%% *}
    w=${mode%x*} h=${mode#*x}
}
# The CRTC state noted at LABEL is STATE.
want_crtc() { # LABEL STATE WHAT
    [ "$(crtc "$1")" = "$2" ] || want "$3: expected \"$2\", got \"$(crtc "$1")\""
}

# The framebuffer's geometry lab-fb noted for step NAME (NAME.info, "WxH
# bpp=B ..."): $fb_info, $fb_w, $fb_h, $fb_bpp.
read_fb_info() { # NAME
    fb_info=$(cat "$dir/$1.info" 2>/dev/null)
    fb_w=${fb_info%%x*}
    fb_h=${fb_info#*x}
    fb_h=${fb_h%% *}
    fb_bpp=${fb_info#*bpp=}
    fb_bpp=${fb_bpp%% *}
}
# The colour bars of step NAME (bars in the guest): its line, the bars at
# their exact value while held (NAME.bars), the memory back byte for byte
# after it (NAME.verify).
want_bars() { # NAME
    read_fb_info "$1"
    want_step "$1" 0 "" "Kavrilon | /dev/fb0: ${fb_w}x${fb_h}, $fb_bpp bpp. Eight color bars for 3 seconds, then restore."$'\n'
    grep -q '^ok' "$dir/$1.bars" || want "while the bars are held: $(cat "$dir/$1.bars")"
    want_file "$dir/$1.verify" $'ok\n' "framebuffer memory after the run"
}

# The test file of corvalith-emmc (.corvalith-emmc-*) is not in the disk's
# listing after step NAME (NAME.ls).
want_no_test_file() { # NAME
    ! grep -q '^\.corvalith-emmc-' "$dir/$1.ls" ||
        want "a test file was left: $(grep '^\.corvalith-emmc-' "$dir/$1.ls" | tr '\n' ' ')"
}
# ... and the disk's free space after step NAME is what it was before it
# (NAME.before, NAME.after: disk_step in the guest).
want_clean_disk() { # NAME
    want_no_test_file "$1"
    cmp -s "$dir/$1.after" "$dir/$1.before" ||
        want "space given back: before the run $(cat "$dir/$1.before"), after it $(cat "$dir/$1.after")"
}

# The cube's report line, on step NAME's standard output: N frames in T s at
# F fps, the rate agreeing with the frames and the time, within (0, 60.5]
# fps, and with SECONDS a run that long. The seconds are printed rounded to
# 0.0005 and the rate, computed from the unrounded seconds, to 0.005: the rate
# lies between the quotients of the extremes the printed seconds stand for.
want_report() { # NAME [SECONDS]
    local report
    report=$(grep '^Presented' "$(step_out "$1")" 2>/dev/null)
    if [[ $report =~ ^Presented\ ([0-9]+)\ frames\ in\ ([0-9]+\.[0-9]{3})\ seconds\ \(([0-9]+\.[0-9]{2})\ fps\)$ ]]; then
        local n=${BASH_REMATCH[1]} t=${BASH_REMATCH[2]} f=${BASH_REMATCH[3]}
        awk -v n="$n" -v t="$t" -v f="$f" \
            'BEGIN { exit !(n > 0 && f >= n / (t + 0.0005) - 0.005 && f <= n / (t - 0.0005) + 0.005) }' ||
            want "report: $n frames in $t s is not $f fps"
        awk -v f="$f" 'BEGIN { exit !(f <= 60.5 && f > 0) }' || want "report: $f fps is not within (0, 60.5]"
        [ -z "${2:-}" ] || awk -v t="$t" -v s="$2" 'BEGIN { exit !(t >= s && t < s + 1) }' ||
            want "report: a $2 s run took $t s"
    else
        want "no report line \"Presented N frames in T seconds (F fps)\": $(quoted "$(step_out "$1")")"
    fi
}
# The cube's banner, the first line of step NAME's standard output, for a
# WxH display: "tracker audio" or "silent".
want_banner() { # NAME W H SOUND [WHAT]
    want_line "$1" 1 "Corvalith rotating cube | ${2}x${3} XRGB8888 | $4" "${5:-banner}"
}

# The music's start message on PCM, in the sample format FORMAT (a pattern;
# S16_LE when not given), somewhere on step NAME's standard error.
start_pattern() { # PCM [FORMAT]
    echo "^cube music: $1, ${2:-S16_LE}, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames\$"
}
want_start() { # NAME PCM [FORMAT]
    grep -qE "$(start_pattern "$2" "${3:-}")" "$(step_err "$1")" ||
        want "start message: got $(quoted "$(step_err "$1")")"
}
# The start message of the music on PCM (S16_LE), first on step NAME's
# standard error, then only lines matching the pattern LATER.
want_music() { # NAME PCM LATER
    local err other
    err=$(step_err "$1")
    head -n 1 "$err" | grep -qE "$(start_pattern "$2")" ||
        want "start message: expected \"cube music: $2, S16_LE, 48000 Hz stereo, period=P buffer=B frames\", got $(quoted "$err")"
    other=$(tail -n +2 "$err" | grep -vE "$3" || true)
    [ -z "$other" ] || want "unexpected messages on standard error: $other"
}
# Step NAME's standard error ends in LINE (alsa-lib's own lines may come
# first).
want_last_err() { # NAME LINE
    [ "$(tail -n 1 "$(step_err "$1")")" = "$2" ] ||
        want "standard error: expected to end in \"$2\", got $(quoted "$(step_err "$1")")"
}

# A recording of the loopback (FILE, by the recorder of step REC) is the song
# sample for sample, apart from where the player of step PLAYER reported
# underruns.
want_song() { # FILE REC PLAYER
    want_file "$(step_err "$2")" "" "recorder's standard error"
    grep -q ' overruns 0$' "$(step_out "$2")" ||
        want "the recorder lost frames, so the recording proves nothing: $(quoted "$(step_out "$2")")"
    if [ ! -f "$1" ]; then
        want "the recording did not come back"
        return
    fi
    local underruns judged rc=0
    underruns=$(grep -c '^cube music: ALSA underrun' "$(step_err "$3")" || true)
    judged=$("$judges/song-check" "$1" "$underruns" 2>&1) || rc=$?
    echo "$judged" | show
    [ $rc = 0 ] || want "recording: $(echo "$judged" | grep '^  ' | tr -s ' ' | tr '\n' ';')"
}

# A picture (P6) of W x H is the renderer's background with one solid cube;
# with OTHER, another cube than OTHER's.
want_frame() { # WHAT W H FILE [OTHER]
    local what=$1 judged rc=0
    shift
    judged=$("$judges/frame-check" "$@" 2>&1) || rc=$?
    [ $rc = 0 ] || want "$what: $judged"
}

# The recipe for the DRM driver's name, as the documents give it to a board
# engineer: WHICH is "devices" (the line through corvalith-io devices), "log"
# (the line from the kernel's log) or "debugfs" (the line for a log that has
# wrapped). One line per document: the README, the manual page as man shows
# it, the tarball's README.
recipe_lines() { # WHICH
    local start
    case $1 in
    devices) start='corvalith-io devices | ' ;;
    log) start='dmesg | ' ;;
    debugfs) start='cut -d' ;;
    esac
    grep -m1 "^$start" "$top/README.md" || echo "(none in README.md)"
    # (awk reads man's page to its end: a reader that stopped at the line
    # would end man with SIGPIPE, which pipefail takes for "none".)
    LC_ALL=C MANWIDTH=1000 man -l "$top/man/corvalith-cube.1" 2>/dev/null | sed 's/^ *//' |
        awk -v s="$start" 'index($0, s) == 1 && !found { print; found = 1 } END { exit !found }' ||
        echo "(none in corvalith-cube.1)"
    grep -m1 "^$start" "$top/packaging/README.static" || echo "(none in README.static)"
}
# The documents give one line for the recipe WHICH.
want_one_recipe() { # WHICH
    [ "$(recipe_lines "$1" | sort -u | wc -l)" = 1 ] ||
        want "the $1 recipe differs between the README, the manual page and the tarball's README: $(recipe_lines "$1" | tr '\n' '|')"
}

# What every guest script starts with (the words its steps are written in).
guest_prelude() {
    echo "sound_seconds=$sound_seconds"
    cat <<'EOF_PRELUDE'
o=/out
# step NAME COMMAND...: runs the command; its standard output, standard error
# and exit status land in $o/NAME.out, NAME.err and NAME.status, where the
# judge reads the step back by its name (want_step).
step() {
    local _step=$1
    shift
    "$@" >$o/$_step.out 2>$o/$_step.err
    echo $? >$o/$_step.status
}
# step_start NAME COMMAND...: the same step in the background, $pid its
# process; step_end NAME [PID] waits for it (for PID when another step was
# started since) and notes its status.
step_start() {
    local _step=$1
    shift
    "$@" >$o/$_step.out 2>$o/$_step.err &
    pid=$!
}
step_end() {
    wait ${2:-$pid}
    echo $? >$o/$1.status
}

# wait_for FILE TEXT TENTHS: until FILE holds TEXT.
wait_for() {
    n=0
    while ! grep -q "$2" "$1" 2>/dev/null; do
        n=$((n + 1))
        [ $n -gt $(($3 * 2)) ] && return 1
        usleep 50000
    done
}
# wait_until SECONDS COMMAND...: until the command succeeds.
wait_until() {
    n=$(($1 * 20))
    shift
    until "$@"; do
        n=$((n - 1))
        [ $n -gt 0 ] || return 1
        usleep 50000
    done
}

# watch_crtc: lab-crtc, holding the display open without the master role,
# notes the CRTC's state in $o/crtc.txt at each moment named on descriptor 3
# ("state LABEL"; "change LABEL MS": once another framebuffer shows, within
# MS ms).
watch_crtc() {
    mkfifo /tmp/crtc.in
    lab-crtc </tmp/crtc.in >$o/crtc.txt 2>$o/crtc.err &
    exec 3>/tmp/crtc.in
}

# record NAME COMMAND...: a recorder of the loopback's capture side (lab-record,
# or a command that runs it) as step NAME in the background, once it records;
# $rec its process. record_end NAME stops it.
record() {
    step_start "$@"
    rec=$pid
    wait_for $o/$1.out recording 300
}
record_end() {
    kill -TERM $rec
    step_end $1 $rec
}

# uinput NAME: a virtual input device (lab-uinput) that takes its orders on
# descriptor 4, once it is there; its output in NAME.out and NAME.err, its
# event node in $node.
uinput() {
    mkfifo /tmp/$1.in
    lab-uinput </tmp/$1.in >$o/$1.out 2>$o/$1.err &
    exec 4>/tmp/$1.in
    wait_for $o/$1.out /dev/input 300
    node=$(head -n 1 $o/$1.out)
}

# bars NAME PROGRAM TAG: PROGRAM's colour bars on /dev/fb0 (corvalith-io
# framebuffer) as step NAME, over a picture lab-fb painted (TAG), with the
# console's cursor stopped and hidden so that it draws nothing: NAME.info is
# the framebuffer's geometry, NAME.bars what lab-fb read of it during the
# hold, NAME.verify whether its memory came back byte for byte.
bars() {
    echo 0 >/sys/class/graphics/fbcon/cursor_blink
    printf '\033[?25l' >/dev/tty1
    lab-fb /dev/fb0 info >$o/$1.info
    lab-fb /dev/fb0 paint $3 >/dev/null
    step_start $1 $2 framebuffer /dev/fb0
    wait_for $o/$1.out Kavrilon 300
    lab-fb /dev/fb0 bars >$o/$1.bars
    step_end $1
    lab-fb /dev/fb0 verify $3 >$o/$1.verify
}

# disk_step NAME BYTES INJECT COMMAND...: step NAME on the test disk
# (/mnt/disk); once the command has written BYTES, INJECT (a command, split
# into words; "-" for none) runs, its output in NAME.inject. The disk's
# free space before and after (NAME.before, NAME.after: the filler's file
# gone and the disk synced first) and its listing after the step (NAME.ls)
# are for the judge.
disk_step() {
    local _step=$1 _bytes=$2 _inject=$3
    shift 3
    lab-fill /mnt/disk >$o/$_step.before
    step_start $_step "$@"
    if [ "$_inject" != - ]; then
        wait_until 300 written $pid $_bytes
        $_inject >$o/$_step.inject 2>&1
    fi
    step_end $_step
    ls -a /mnt/disk >$o/$_step.ls
    rm -f /mnt/disk/.lab-filler
    sync
    lab-fill /mnt/disk >$o/$_step.after
}
# break_disk: every later write to the test disk fails with EIO: blkdebug
# put between its block nodes through QMP (run --qmp). It prints the answers.
break_disk() {
    lab-qmp '{"execute":"blockdev-add","arguments":{"driver":"blkdebug","node-name":"dbg","image":"f0","inject-error":[{"event":"write_aio","iotype":"write","errno":5}]}}' \
        '{"execute":"blockdev-reopen","arguments":{"options":[{"driver":"raw","node-name":"disk0","file":"dbg"}]}}'
}
# written PID BYTES: process PID has written BYTES, or has ended.
written() {
    w=$(sed -n 's/^wchar: //p' /proc/$1/io 2>/dev/null) || return 0
    [ -z "$w" ] || [ "$w" -ge "$2" ]
}
EOF_PRELUDE
    # The README's recipes for the driver's name, as written: recipe_devices,
    # recipe_log and recipe_debugfs (debugfs mounted for the last); recipe
    # PROGRAM runs each as a step, and asks PROGRAM which name it was built
    # for (step version).
    local which
    for which in devices log debugfs; do
        echo "recipe_$which() { $(recipe_lines $which | head -n 1); }"
    done
    cat <<'EOF_RECIPE'
recipe() {
    mount -t debugfs none /sys/kernel/debug 2>/dev/null
    for _which in devices log debugfs; do
        step recipe-$_which recipe_$_which
    done
    step version $1 --version
}
EOF_RECIPE
}

# The recipe's name against PROGRAM, the cube on this display: the documents
# give one line for each recipe, the three recipes one name, PROGRAM's
# --version line names that name (or NAMED, the name it is built with when
# it is told the recipe's at run time), and its run on this display (step
# RUN) was accepted.
recipe_check() { # TITLE PROGRAM RUN [NAMED]
    local program=$2 which name
    begin "$1"
    for which in devices log debugfs; do
        want_one_recipe $which
    done
    name=$(cat "$(step_out recipe-devices)" 2>/dev/null)
    [[ $name =~ ^[A-Za-z0-9_-]+$ ]] || want "the recipe through corvalith-io devices printed $(quoted "$(step_out recipe-devices)"), errors $(quoted "$(step_err recipe-devices)")"
    want_file "$(step_out recipe-log)" "$name"$'\n' "the recipe from the kernel's log"
    want_file "$(step_out recipe-debugfs)" "$name"$'\n' "the debugfs recipe"
    want_step version 0
    want_file "$(step_out version)" "corvalith-cube $release (DRM driver ${4:-$name})"$'\n' "$program --version"
    [ "$(step_status "$3")" = 0 ] || want "$program was not accepted on this display: status $(step_status "$3")"
    finish
    echo "     | recipe: $name; $program --version: $(cat "$(step_out version)" 2>/dev/null)"
}
