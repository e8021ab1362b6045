# The lab's "faults" group, sourced by checks.sh: the faults a board meets,
# injected on the real kernel while the programs run. One guest (lab.sh run
# --usb --qmp --disk) runs lab/guest/faults.sh: a USB sound card and a USB
# keyboard pulled out (QMP device_del), a CPU starved by real-time spinners,
# a sound card locked to another rate, and a disk that fills up or fails
# (blkdebug put under the disk through QMP) in the middle of a pass.

faults_guest() {
    local dir=$work/faults script=$work/faults.sh
    { guest_prelude; cat "$lab_src/guest/faults.sh"; } >"$script"
    guest "$dir" 400 "$script" --usb --qmp --disk 700 >"$dir.log" 2>&1
}

# How long the guest took for step NAME (see took in lab/guest/faults.sh).
faults_took() { # NAME
    awk -v name="$1" '{ if ($1 == name) { printf "     | took %.1f s in the guest\n", $2 - last } last = $2 }' \
        "$work/faults/took"
}

# The report line of a cube run whose time limit was SECONDS.
faults_want_report() { # FILE SECONDS
    local report
    report=$(grep '^Presented' "$1")
    if [[ $report =~ ^Presented\ ([0-9]+)\ frames\ in\ ([0-9]+\.[0-9]{3})\ seconds\ \(([0-9]+\.[0-9]{2})\ fps\)$ ]]; then
        awk -v n="${BASH_REMATCH[1]}" -v t="${BASH_REMATCH[2]}" -v f="${BASH_REMATCH[3]}" -v s="$2" \
            'BEGIN { exit !(t >= s && t < s + 1 && n > 0 && f >= n / (t + 0.0005) - 0.005 && f <= n / (t - 0.0005) + 0.005) }' ||
            want "report: \"$report\" is not a run of $2 s with a rate that fits its frames and time"
    else
        want "no report line \"Presented N frames in T seconds (F fps)\": $(quoted "$1")"
    fi
}

# Standard error of a cube run: the start message on PCM, then only the
# lines matching the pattern LATER.
faults_want_music() { # FILE PCM LATER
    head -n 1 "$1" | grep -qE "^cube music: $2, S16_LE, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames$" ||
        want "start message: expected \"cube music: $2, S16_LE, 48000 Hz stereo, period=P buffer=B frames\", got $(quoted "$1")"
    local other
    other=$(tail -n +2 "$1" | grep -vE "$3" || true)
    [ -z "$other" ] || want "unexpected messages on standard error: $other"
}

faults_judge() {
    local dir=$work/faults
    cat "$dir.log"
    if [ ! -f "$dir/error.after" ]; then
        fail "faults: guest run" "the guest did not finish its script (see above)"
        return
    fi
    crtc() { sed -n "s/^$1 //p" "$dir/crtc.txt"; }
    local console
    console=$(crtc sound-before)
    local mode=${console#*mode=}
    mode=${mode%% *}
    local w=${mode%x*} h=${mode#*x}

    begin "faults: USB sound card pulled out: the music ends, the cube runs on"
    want_status "$dir/sound.status" 0
    want_file "$dir/sound.qmp" $'{"return": {}}\n' "device_del"
    faults_want_music "$dir/sound.err" hw:1,0 '^cube music: (ALSA underrun [0-9]+|playback: No such device)$'
    [ "$(tail -n 1 "$dir/sound.err")" = "cube music: playback: No such device" ] ||
        want "last message: expected \"cube music: playback: No such device\", got $(quoted "$dir/sound.err")"
    local banner="Corvalith rotating cube | ${w}x${h} XRGB8888 | tracker audio"
    [ "$(sed -n 1p "$dir/sound.out")" = "$banner" ] || want "banner: expected \"$banner\", got \"$(sed -n 1p "$dir/sound.out")\""
    grep -q cube-c "$dir/sound.at-end" &&
        want "snapshot c was taken before the music ended: the unplug came too late to judge"
    faults_want_report "$dir/sound.out" 6
    local judged rc=0
    judged=$("$lab/host/frame-check" "$w" "$h" "$dir/sound-c.ppm" "$dir/sound-a.ppm" 2>&1) || rc=$?
    [ $rc = 0 ] || want "snapshot c, after the music ended, against a from before: $judged"
    grep -q pcmC1D0p "$dir/sound.dev" && want "the card is still there: $(tr '\n' ' ' <"$dir/sound.dev")"
    [ "$(crtc sound-after)" = "$console" ] || want "CRTC after the run: expected the console's \"$console\", got \"$(crtc sound-after)\""
    finish
    faults_took sound
    sed 's/^/     | /' "$dir/sound.out" "$dir/sound.err"

    begin "faults: USB keyboard pulled out: its records, then the monitor ends"
    local node
    node=$(cat "$dir/kbd.node")
    [ -n "$node" ] || want "no USB keyboard among the input devices"
    want_file "$dir/kbd.qmp" $'{"return": {}}\n{"return": {}}\n' "send-key and device_del"
    want_status "$dir/kbd.status" 1
    want_file "$dir/kbd.err" $'Input device disconnected\n' "standard error"
    # A USB keyboard reports each key's usage (EV_MSC MSC_SCAN) before its state.
    want_file "$dir/kbd.out" "Kavrilon | Read-only input events from $node (20 seconds).
type=4 code=4 value=458756
type=1 code=30 value=1
type=0 code=0 value=0
type=4 code=4 value=458756
type=1 code=30 value=0
type=0 code=0 value=0
" "standard output"
    finish
    faults_took kbd
    echo "     | the monitor ended $(awk -v a="$(cat "$dir/kbd.unplugged")" -v b="$(cat "$dir/kbd.ended")" 'BEGIN { printf "%.2f", b - a }') s after the unplug was asked for"

    begin "faults: a starved CPU: underruns reported and recovered, the song intact between them"
    want_status "$dir/starve.status" 0
    faults_want_music "$dir/starve.err" hw:0,0 '^cube music: ALSA underrun [0-9]+$'
    local underruns counted
    underruns=$(grep -c '^cube music: ALSA underrun' "$dir/starve.err" || true)
    counted=$(seq 1 "$underruns" | sed 's/^/cube music: ALSA underrun /')
    [ "$(grep '^cube music: ALSA underrun' "$dir/starve.err")" = "$counted" ] ||
        want "underruns not counted 1, 2, ... in order: $(quoted "$dir/starve.err")"
    [ "$underruns" -ge 1 ] || want "no underrun while the CPUs were starved: $(cat "$dir/starve-spin.out")"
    [ "$(sed -n 1p "$dir/starve.out")" = "Corvalith rotating cube | ${w}x${h} XRGB8888 | tracker audio" ] ||
        want "banner: got \"$(sed -n 1p "$dir/starve.out")\""
    faults_want_report "$dir/starve.out" 8
    want_file "$dir/starve-rec.err" "" "recorder's standard error"
    grep -q ' overruns 0$' "$dir/starve-rec.out" ||
        want "the recorder lost frames, so the recording proves nothing: $(quoted "$dir/starve-rec.out")"
    judged=$("$lab/host/song-check" "$dir/starve.raw" "$underruns" 2>&1) && rc=0 || rc=$?
    [ $rc = 0 ] || want "recording: $(echo "$judged" | grep '^  ' | tr -s ' ' | tr '\n' ';')"
    [ "$(crtc starve-after)" = "$console" ] || want "CRTC after the run: got \"$(crtc starve-after)\""
    finish
    faults_took starve
    echo "$judged" | sed 's/^/     | /'
    sed 's/^/     | /' "$dir/starve-spin.out" "$dir/starve.err"

    begin "faults: a card locked to 44100 Hz: hw:0,0 refused and silent, plughw:0,0 plays"
    want_file "$dir/rate-rec.err" "" "recorder's standard error"
    want_status "$dir/rate-hw:0,0.status" 0
    want_file "$dir/rate-hw:0,0.err" $'cube music: hw:0,0 rejected 48000 Hz stereo S16_LE/S24_LE: Invalid argument\n' "standard error on hw:0,0"
    [ "$(sed -n 1p "$dir/rate-hw:0,0.out")" = "Corvalith rotating cube | ${w}x${h} XRGB8888 | silent" ] ||
        want "banner on hw:0,0: expected the silent run's, got \"$(sed -n 1p "$dir/rate-hw:0,0.out")\""
    faults_want_report "$dir/rate-hw:0,0.out" 2
    want_status "$dir/rate-plughw:0,0.status" 0
    faults_want_music "$dir/rate-plughw:0,0.err" plughw:0,0 '^cube music: ALSA underrun [0-9]+$'
    faults_want_report "$dir/rate-plughw:0,0.out" 2
    local hw_bytes plug_bytes
    hw_bytes=$(cat "$dir/rate-hw:0,0.recorded")
    plug_bytes=$(($(cat "$dir/rate-plughw:0,0.recorded") - hw_bytes))
    [ "$(head -c "$hw_bytes" "$dir/rate.raw" | tr -d '\0' | wc -c)" = 0 ] ||
        want "sound was recorded during the run on hw:0,0"
    [ "$(tail -c +"$((hw_bytes + 1))" "$dir/rate.raw" | head -c "$plug_bytes" | tr -d '\0' | wc -c)" -gt 0 ] ||
        want "nothing but silence was recorded during the run on plughw:0,0"
    [ "$(crtc rate-after)" = "$console" ] || want "CRTC after the runs: got \"$(crtc rate-after)\""
    finish
    faults_took rate

    # Storage faults, once the tool has written 4 MiB of its first pass:
    # name, what was done, what the injection answered, the system's text for
    # the failure.
    local storage=(
        "full|the disk filled up (lab-fill all)|available 0|No space left on device"
        'error|every write failing with EIO (blkdebug)|{"return": {}}\n{"return": {}}|Input/output error'
    )
    local row name what answer text
    for row in "${storage[@]}"; do
        IFS='|' read -r name what answer text <<<"$row"
        begin "faults: storage $what: the tool ends with its message and status 1, no file left"
        want_file "$dir/$name.inject" "$(printf '%b' "$answer")"$'\n' "the fault's injection"
        want_status "$dir/$name.status" 1
        want_file "$dir/$name.out" $'Sequential direct I/O, 512 MiB per pass, queue depth 1\n' "standard output (the title kept)"
        want_file "$dir/$name.err" "eMMC performance test: $text"$'\n' "standard error"
        grep -q '^\.corvalith-emmc-' "$dir/$name.ls" &&
            want "a test file was left: $(grep '^\.corvalith-emmc-' "$dir/$name.ls" | tr '\n' ' ')"
        cmp -s "$dir/$name.after" "$dir/$name.before" ||
            want "space given back: before the run $(cat "$dir/$name.before"), after it $(cat "$dir/$name.after")"
        finish
        faults_took "$name"
    done
    echo "     | qemu's events: $(grep -o '"event": "[A-Z_]*"' "$dir/qmp-events.log" | cut -d'"' -f4 | uniq -c | tr -s ' \n' ' ')"
}
