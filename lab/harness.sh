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
want_status() { # FILE STATUS
    local got
    got=$(cat "$1" 2>/dev/null || echo none)
    [ "$got" = "$2" ] || want "exit status: expected $2, got $got"
}
want_line() { # FILE N EXPECTED_LINE WHAT
    local got
    got=$(sed -n "$2p" "$1" 2>/dev/null)
    [ "$got" = "$3" ] || want "$4: expected \"$3\", got \"$got\""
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
# Further figures of a check, after its result.
show() { sed 's/^/     | /' "$@"; }

# The release the programs report.
release=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$board_build/CMakeCache.txt")

# The CRTC state lab-crtc noted at step LABEL (in $dir/crtc.txt).
crtc() { sed -n "s/^$1 //p" "$dir/crtc.txt" 2>/dev/null; }

# The cube's report line: N frames in T s at F fps, the rate agreeing with the
# frames and the time, within (0, 60.5] fps, and with SECONDS a run that long.
# The seconds are printed rounded to 0.0005 and the rate, computed from the
# unrounded seconds, to 0.005: the rate lies between the quotients of the
# extremes the printed seconds stand for.
want_report() { # FILE [SECONDS]
    local report
    report=$(grep '^Presented' "$1" 2>/dev/null)
    if [[ $report =~ ^Presented\ ([0-9]+)\ frames\ in\ ([0-9]+\.[0-9]{3})\ seconds\ \(([0-9]+\.[0-9]{2})\ fps\)$ ]]; then
        local n=${BASH_REMATCH[1]} t=${BASH_REMATCH[2]} f=${BASH_REMATCH[3]}
        awk -v n="$n" -v t="$t" -v f="$f" \
            'BEGIN { exit !(n > 0 && f >= n / (t + 0.0005) - 0.005 && f <= n / (t - 0.0005) + 0.005) }' ||
            want "report: $n frames in $t s is not $f fps"
        awk -v f="$f" 'BEGIN { exit !(f <= 60.5 && f > 0) }' || want "report: $f fps is not within (0, 60.5]"
        [ -z "${2:-}" ] || awk -v t="$t" -v s="$2" 'BEGIN { exit !(t >= s && t < s + 1) }' ||
            want "report: a $2 s run took $t s"
    else
        want "no report line \"Presented N frames in T seconds (F fps)\": $(quoted "$1")"
    fi
}

# The start message of the music on PCM, first on standard error, then only
# lines matching the pattern LATER.
want_music() { # FILE PCM LATER
    head -n 1 "$1" | grep -qE "^cube music: $2, S16_LE, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames$" ||
        want "start message: expected \"cube music: $2, S16_LE, 48000 Hz stereo, period=P buffer=B frames\", got $(quoted "$1")"
    local other
    other=$(tail -n +2 "$1" | grep -vE "$3" || true)
    [ -z "$other" ] || want "unexpected messages on standard error: $other"
}

# A recording of the loopback (FILE, by lab-record, whose output is REC.out
# and REC.err) is the song sample for sample, apart from where the player
# reported underruns (counted in ERRORS).
want_song() { # FILE REC ERRORS
    want_file "$2.err" "" "recorder's standard error"
    grep -q ' overruns 0$' "$2.out" ||
        want "the recorder lost frames, so the recording proves nothing: $(quoted "$2.out")"
    if [ ! -f "$1" ]; then
        want "the recording did not come back"
        return
    fi
    local underruns judged rc=0
    underruns=$(grep -c '^cube music: ALSA underrun' "$3" || true)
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
    # The whole page is read: a grep that stopped at the first line would
    # leave man writing into a closed pipe, which pipefail counts a failure.
    LC_ALL=C MANWIDTH=1000 man -l "$top/man/corvalith-cube.1" 2>/dev/null | sed 's/^ *//' |
        awk -v s="$start" 'index($0, s) == 1 && !found { print; found = 1 } END { exit !found }' ||
        echo "(none in corvalith-cube.1)"
    grep -m1 "^$start" "$top/packaging/README.static" || echo "(none in README.static)"
}

# What every guest script starts with: $o, wait_for, wait_until, and recipe PROGRAM,
# which runs the README's recipes as written (debugfs mounted for the last
# one) and asks PROGRAM which name it was built for.
guest_prelude() {
    cat <<'EOF_PRELUDE'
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
EOF_PRELUDE
    echo 'recipe() {'
    echo '    mount -t debugfs none /sys/kernel/debug 2>/dev/null'
    local which
    for which in devices log debugfs; do
        echo "    { $(recipe_lines $which | head -n 1); } >\$o/recipe-$which.out 2>\$o/recipe-$which.err"
    done
    echo '    $1 --version >$o/version.out 2>$o/version.err; echo $? >$o/version.status'
    echo '}'
}

# The recipe's name against the one PROGRAM (the cube built for this display)
# accepts: its --version line names it, and its run on this display
# (RUN_STATUS: that run's status file) was accepted.
recipe_check() { # TITLE PROGRAM RUN_STATUS
    local program=$2 which name
    begin "$1: the README's driver-name recipe gives the name $program accepts"
    for which in devices log debugfs; do
        [ "$(recipe_lines $which | sort -u | wc -l)" = 1 ] ||
            want "the $which recipe differs between the README, the manual page and the tarball's README: $(recipe_lines $which | tr '\n' '|')"
    done
    name=$(cat "$dir/recipe-devices.out" 2>/dev/null)
    [[ $name =~ ^[A-Za-z0-9_-]+$ ]] || want "the recipe through corvalith-io devices printed $(quoted "$dir/recipe-devices.out"), errors $(quoted "$dir/recipe-devices.err")"
    want_file "$dir/recipe-log.out" "$name"$'\n' "the recipe from the kernel's log"
    want_file "$dir/recipe-debugfs.out" "$name"$'\n' "the debugfs recipe"
    want_status "$dir/version.status" 0
    want_file "$dir/version.out" "corvalith-cube $release (DRM driver $name)"$'\n' "$program --version"
    [ "$(cat "$3" 2>/dev/null)" = 0 ] || want "$program was not accepted on this display: status $(cat "$3" 2>/dev/null)"
    finish
    echo "     | recipe: $name; $program --version: $(cat "$dir/version.out" 2>/dev/null)"
}
