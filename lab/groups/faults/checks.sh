# The faults a board meets, injected on the real kernel while the programs
# run: a USB sound card and a USB keyboard pulled out (QMP device_del), a CPU
# starved by real-time spinners, a sound card locked to another rate, and a
# disk that fills up or fails (blkdebug put under the disk through QMP) in
# the middle of a pass.
guest_timeout=400
guest_options=(--usb --qmp --disk 700)

console=$(crtc sound-before)
mode=${console#*mode=}
mode=${mode%% *}
w=${mode%x*} h=${mode#*x}

# How long the guest took for step NAME (see took in its guest.sh).
took() { # NAME
    awk -v name="$1" '{ if ($1 == name) { printf "     | took %.1f s in the guest\n", $2 - last } last = $2 }' \
        "$dir/took"
}

check_usb_sound_unplugged() {
    begin "faults: USB sound card pulled out: the music ends, the cube runs on"
    want_status "$dir/sound.status" 0
    want_file "$dir/sound.qmp" $'{"return": {}}\n' "device_del"
    want_music "$dir/sound.err" hw:1,0 '^cube music: (ALSA underrun [0-9]+|playback: No such device)$'
    [ "$(tail -n 1 "$dir/sound.err")" = "cube music: playback: No such device" ] ||
        want "last message: expected \"cube music: playback: No such device\", got $(quoted "$dir/sound.err")"
    want_line "$dir/sound.out" 1 "Corvalith rotating cube | ${w}x${h} XRGB8888 | tracker audio" banner
    ! grep -q cube-c "$dir/sound.at-end" ||
        want "snapshot c was taken before the music ended: the unplug came too late to judge"
    want_report "$dir/sound.out" 6
    want_frame "snapshot c, after the music ended, against a from before" "$w" "$h" \
        "$dir/sound-c.ppm" "$dir/sound-a.ppm"
    ! grep -q pcmC1D0p "$dir/sound.dev" || want "the card is still there: $(tr '\n' ' ' <"$dir/sound.dev")"
    [ "$(crtc sound-after)" = "$console" ] || want "CRTC after the run: expected the console's \"$console\", got \"$(crtc sound-after)\""
    finish
    took sound
    show "$dir/sound.out" "$dir/sound.err"
}

check_usb_keyboard_unplugged() {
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
    took kbd
    echo "     | the monitor ended $(awk -v a="$(cat "$dir/kbd.unplugged")" -v b="$(cat "$dir/kbd.ended")" 'BEGIN { printf "%.2f", b - a }') s after the unplug was asked for"
}

check_starved_cpu() {
    begin "faults: a starved CPU: underruns reported and recovered, the song intact between them"
    want_status "$dir/starve.status" 0
    want_music "$dir/starve.err" hw:0,0 '^cube music: ALSA underrun [0-9]+$'
    local underruns counted
    underruns=$(grep -c '^cube music: ALSA underrun' "$dir/starve.err" || true)
    counted=$(seq 1 "$underruns" | sed 's/^/cube music: ALSA underrun /')
    [ "$(grep '^cube music: ALSA underrun' "$dir/starve.err")" = "$counted" ] ||
        want "underruns not counted 1, 2, ... in order: $(quoted "$dir/starve.err")"
    [ "$underruns" -ge 1 ] || want "no underrun while the CPUs were starved: $(cat "$dir/starve-spin.out")"
    want_line "$dir/starve.out" 1 "Corvalith rotating cube | ${w}x${h} XRGB8888 | tracker audio" banner
    want_report "$dir/starve.out" 8
    want_song "$dir/starve.raw" "$dir/starve-rec" "$dir/starve.err"
    [ "$(crtc starve-after)" = "$console" ] || want "CRTC after the run: got \"$(crtc starve-after)\""
    finish
    took starve
    show "$dir/starve-spin.out" "$dir/starve.err"
}

check_rate_locked() {
    begin "faults: a card locked to 44100 Hz: hw:0,0 refused and silent, plughw:0,0 plays"
    want_file "$dir/rate-rec.err" "" "recorder's standard error"
    want_status "$dir/rate-hw:0,0.status" 0
    want_file "$dir/rate-hw:0,0.err" $'cube music: hw:0,0 rejected 48000 Hz stereo S16_LE/S24_LE: Invalid argument\n' "standard error on hw:0,0"
    want_line "$dir/rate-hw:0,0.out" 1 "Corvalith rotating cube | ${w}x${h} XRGB8888 | silent" "banner on hw:0,0"
    want_report "$dir/rate-hw:0,0.out" 2
    want_status "$dir/rate-plughw:0,0.status" 0
    want_music "$dir/rate-plughw:0,0.err" plughw:0,0 '^cube music: ALSA underrun [0-9]+$'
    want_report "$dir/rate-plughw:0,0.out" 2
    local hw_bytes plug_bytes
    hw_bytes=$(cat "$dir/rate-hw:0,0.recorded")
    plug_bytes=$(($(cat "$dir/rate-plughw:0,0.recorded") - hw_bytes))
    [ "$(head -c "$hw_bytes" "$dir/rate.raw" | tr -d '\0' | wc -c)" = 0 ] ||
        want "sound was recorded during the run on hw:0,0"
    [ "$(tail -c +"$((hw_bytes + 1))" "$dir/rate.raw" | head -c "$plug_bytes" | tr -d '\0' | wc -c)" -gt 0 ] ||
        want "nothing but silence was recorded during the run on plughw:0,0"
    [ "$(crtc rate-after)" = "$console" ] || want "CRTC after the runs: got \"$(crtc rate-after)\""
    finish
    took rate
}

# Storage faults, once the tool has written 4 MiB of its first pass: what was
# done, what the injection answered, the system's text for the failure.
storage_check() { # NAME WHAT ANSWER TEXT
    local name=$1
    begin "faults: storage $2: the tool ends with its message and status 1, no file left"
    want_file "$dir/$name.inject" "$(printf '%b' "$3")"$'\n' "the fault's injection"
    want_status "$dir/$name.status" 1
    want_file "$dir/$name.out" $'Sequential direct I/O, 512 MiB per pass, queue depth 1\n' "standard output (the title kept)"
    want_file "$dir/$name.err" "eMMC performance test: $4"$'\n' "standard error"
    ! grep -q '^\.corvalith-emmc-' "$dir/$name.ls" ||
        want "a test file was left: $(grep '^\.corvalith-emmc-' "$dir/$name.ls" | tr '\n' ' ')"
    cmp -s "$dir/$name.after" "$dir/$name.before" ||
        want "space given back: before the run $(cat "$dir/$name.before"), after it $(cat "$dir/$name.after")"
    finish
    took "$name"
    echo "     | qemu's events: $(grep -o '"event": "[A-Z_]*"' "$dir/qmp-events.log" | cut -d'"' -f4 | uniq -c | tr -s ' \n' ' ')"
}
check_disk_full() {
    storage_check full "the disk filled up (lab-fill all)" "available 0" "No space left on device"
}
check_disk_error() {
    storage_check error "every write failing with EIO (blkdebug)" '{"return": {}}\n{"return": {}}' "Input/output error"
}
