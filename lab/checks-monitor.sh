# The lab's checks on a display with a monitor (virtio-gpu), sourced by
# checks.sh: what the monitor shows, in pictures taken from the host every
# 0.5 s while the guest runs. Such a display sends the buffer to the screen
# only when told which part changed, so these checks see what the request
# sequence and the CRTC state of the vkms checks cannot. The guest marks the
# moments the judge needs (files /out/mark.NAME, seen by the host's shooter).

monitor_guest() {
    local dir=$work/monitor script=$work/monitor.sh
    {
        guest_prelude
        recipe_guest_steps corvalith-cube-monitor
        cat "$lab_src/guest/monitor.sh"
    } >"$script"
    guest "$dir" 240 "$script" --monitor "$dir/monitor" >"$dir.log" 2>&1
}

monitor_judge() {
    local dir=$work/monitor shots=$work/monitor/monitor
    cat "$dir.log"
    if [ ! -f "$dir/fb.status" ] || [ ! -f "$shots/shots.txt" ]; then
        fail "monitor: guest run" "the guest did not finish its script, or no pictures came (see above)"
        return
    fi
    # When a mark was seen; the pictures asked for after FROM and written
    # before TO (times in seconds, host clock of the shooter).
    mark_time() { awk -v m="$1" '$2 == "mark" && $3 == m { print $1 }' "$shots/shots.txt"; }
    shots_between() {
        awk -v a="$1" -v b="$2" '$3 == "shot" && $1 >= a && $2 <= b { print $4 }' "$shots/shots.txt"
    }
    shot_file() { echo "$shots/shot-$1.ppm"; }
    last_shot_before() { shots_between 0 "$1" | tail -n 1; }
    first_shot_after() { shots_between "$1" 1e9 | head -n 1; }

    local before_t banner_t after_t term_t hold_t fbafter_t termbanner_t kill_t
    before_t=$(mark_time cube-before)
    banner_t=$(mark_time cube-banner)
    after_t=$(mark_time cube-after)
    term_t=$(mark_time term-after)
    termbanner_t=$(mark_time term-banner)
    kill_t=$(mark_time term-kill)
    hold_t=$(mark_time fb-hold)
    fbafter_t=$(mark_time fb-after)
    local console
    console=$(shot_file "$(first_shot_after "$before_t")")
    local size w h
    size=$(sed -n 2p "$console" 2>/dev/null)
    w=${size% *}
    h=${size#* }

    begin "monitor: the cube moves on the monitor, then the console is back"
    want_status "$dir/cube.status" 0
    want_file "$dir/cube.err" "" "standard error"
    local report
    report=$(sed -n 2p "$dir/cube.out")
    [[ $report =~ ^Presented\ [0-9]+\ frames ]] || want "no report: $(quoted "$dir/cube.out")"
    [ "$(sed -n 1p "$dir/cube.out")" = "Corvalith rotating cube | ${w}x${h} XRGB8888 | silent" ] ||
        want "banner: expected the monitor's size ${w}x${h}, got \"$(sed -n 1p "$dir/cube.out")\""
    # The run presents for 5 s from its banner; the mark comes up to 0.1 s
    # after the banner and is seen up to a picture's time later.
    local during n distinct judged rc
    during=$(shots_between "$banner_t" "$(awk -v t="$banner_t" 'BEGIN { print t + 4.3 }')")
    n=$(echo "$during" | grep -c . || true)
    distinct=$(for n in $during; do md5sum <"$(shot_file "$n")"; done | sort -u | wc -l)
    [ "$distinct" -ge 4 ] ||
        want "pictures of the monitor during the run: $distinct distinct among $(echo "$during" | grep -c .), expected at least 4"
    for n in $during; do
        rc=0
        judged=$("$lab/host/frame-check" "$w" "$h" "$(shot_file "$n")") || rc=$?
        [ $rc = 0 ] || want "picture $n during the run: $judged"
    done
    local a=$console b
    b=$(shot_file "$(first_shot_after "$after_t")")
    [ -f "$a" ] && [ -f "$b" ] || want "no picture before or after the run"
    cmp -s "$a" "$b" || want "the picture after the run ($(basename "$b")) is not the one before it ($(basename "$a"))"
    finish
    echo "     | $(sed -n 2p "$dir/cube.out"); $distinct distinct pictures among $(echo "$during" | grep -c .) taken during the run"

    begin "monitor: SIGTERM mid-run, then the console is back"
    want_status "$dir/term.status" 0
    want_file "$dir/term.err" "" "standard error"
    grep -q '^Presented [0-9]* frames' "$dir/term.out" || want "no report: $(quoted "$dir/term.out")"
    # The cube was on the monitor before the signal.
    n=$(shots_between "$termbanner_t" "$(awk -v t="$kill_t" 'BEGIN { print t - 0.2 }')" | tail -n 1)
    if [ -z "$n" ]; then
        want "no picture taken between the banner and the signal"
    else
        rc=0
        judged=$("$lab/host/frame-check" "$w" "$h" "$(shot_file "$n")") || rc=$?
        [ $rc = 0 ] || want "picture $n before the signal: $judged"
    fi
    b=$(shot_file "$(first_shot_after "$term_t")")
    cmp -s "$a" "$b" || want "the picture after the run ($(basename "$b")) is not the console's ($(basename "$a"))"
    finish

    begin "monitor: corvalith-io framebuffer shows the bars, then the console"
    want_status "$dir/fb.status" 0
    want_file "$dir/fb.err" "" "standard error"
    # The hold lasts 3 s from the line; fbdev sends written pages within
    # about half a second.
    local held
    held=$(shots_between "$(awk -v t="$hold_t" 'BEGIN { print t + 0.8 }')" "$(awk -v t="$hold_t" 'BEGIN { print t + 2.4 }')" | tail -n 1)
    if [ -z "$held" ]; then
        want "no picture taken during the hold"
    else
        rc=0
        judged=$("$lab/host/monitor" bars "$w" "$h" "$(shot_file "$held")") || rc=$?
        echo "     | $judged"
        [ $rc = 0 ] || want "during the hold: $judged"
    fi
    b=$(shot_file "$(first_shot_after "$(awk -v t="$fbafter_t" 'BEGIN { print t + 0.7 }')")")
    cmp -s "$a" "$b" || want "the picture after the run ($(basename "$b")) is not the console's ($(basename "$a"))"
    finish

    recipe_judge monitor "$dir" corvalith-cube-monitor "$dir/cube.status"
}
