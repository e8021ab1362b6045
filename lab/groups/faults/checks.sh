# The faults a board meets, injected on the real kernel while the programs
# run: a USB sound card and a USB keyboard pulled out (QMP device_del), a CPU
# starved by real-time spinners, a sound card locked to another rate, and a
# disk that fills up or fails (blkdebug put under the disk through QMP) in
# the middle of a pass.
guest_timeout=400
guest_options=(--usb --qmp --disk 700)

read_console sound-before

# How long the guest took for step NAME (see took in its guest.sh).
took() { # NAME
    awk -v name="$1" '{ if ($1 == name) { printf "     | took %.1f s in the guest\n", $2 - last } last = $2 }' \
        "$dir/took"
}

check_usb_sound_unplugged() {
    begin "faults: USB sound card pulled out: the music ends, the cube runs on"
    want_step sound 0
    want_file "$dir/sound.qmp" $'{"return": {}}\n' "device_del"
    want_music sound hw:1,0 '^cube music: (ALSA underrun [0-9]+|playback: No such device)$'
    want_last_err sound "cube music: playback: No such device"
    want_banner sound "$w" "$h" "tracker audio"
    ! grep -q cube-c "$dir/sound.at-end" ||
        want "snapshot c was taken before the music ended: the unplug came too late to judge"
    want_report sound 6
    want_frame "snapshot c, after the music ended, against a from before" "$w" "$h" \
        "$dir/sound-c.ppm" "$dir/sound-a.ppm"
    ! grep -q pcmC1D0p "$dir/sound.dev" || want "the card is still there: $(tr '\n' ' ' <"$dir/sound.dev")"
    want_crtc sound-after "$console" "CRTC after the run: the console's"
    finish
    took sound
    show_step sound
}

check_usb_keyboard_unplugged() {
    begin "faults: USB keyboard pulled out: its records, then the monitor ends"
    local node
    node=$(cat "$dir/kbd.node")
    [ -n "$node" ] || want "no USB keyboard among the input devices"
    want_file "$dir/kbd.qmp" $'{"return": {}}\n{"return": {}}\n' "send-key and device_del"
    # A USB keyboard reports each key's usage (EV_MSC MSC_SCAN) before its state.
    want_step kbd 1 $'Input device disconnected\n' "Kavrilon | Read-only input events from $node (20 seconds).
type=4 code=4 value=458756
type=1 code=30 value=1
type=0 code=0 value=0
type=4 code=4 value=458756
type=1 code=30 value=0
type=0 code=0 value=0
"
    finish
    took kbd
    echo "     | the monitor ended $(awk -v a="$(cat "$dir/kbd.unplugged")" -v b="$(cat "$dir/kbd.ended")" 'BEGIN { printf "%.2f", b - a }') s after the unplug was asked for"
}

check_starved_cpu() {
    begin "faults: a starved CPU: underruns reported and recovered, the song intact between them"
    want_step starve 0
    want_music starve hw:0,0 '^cube music: ALSA underrun [0-9]+$'
    local err underruns counted
    err=$(step_err starve)
    underruns=$(grep -c '^cube music: ALSA underrun' "$err" || true)
    counted=$(seq 1 "$underruns" | sed 's/^/cube music: ALSA underrun /')
    [ "$(grep '^cube music: ALSA underrun' "$err")" = "$counted" ] ||
        want "underruns not counted 1, 2, ... in order: $(quoted "$err")"
    [ "$underruns" -ge 1 ] || want "no underrun while the CPUs were starved: $(cat "$dir/starve-spin.out")"
    want_banner starve "$w" "$h" "tracker audio"
    want_report starve 8
    want_song "$dir/starve.raw" starve-rec starve
    want_crtc starve-after "$console" "CRTC after the run"
    finish
    took starve
    show "$dir/starve-spin.out" "$err"
}

check_rate_locked() {
    begin "faults: a card locked to 44100 Hz: hw:0,0 refused and silent, plughw:0,0 plays"
    want_file "$(step_err rate-rec)" "" "recorder's standard error"
    want_step rate-hw:0,0 0 $'cube music: hw:0,0 rejected 48000 Hz stereo S16_LE/S24_LE: Invalid argument\n'
    want_banner rate-hw:0,0 "$w" "$h" silent "banner on hw:0,0"
    want_report rate-hw:0,0 "$sound_seconds"
    want_step rate-plughw:0,0 0
    want_music rate-plughw:0,0 plughw:0,0 '^cube music: ALSA underrun [0-9]+$'
    want_report rate-plughw:0,0 "$sound_seconds"
    local hw_bytes plug_bytes
    hw_bytes=$(cat "$dir/rate-hw:0,0.recorded")
    plug_bytes=$(($(cat "$dir/rate-plughw:0,0.recorded") - hw_bytes))
    [ "$(head -c "$hw_bytes" "$dir/rate.raw" | tr -d '\0' | wc -c)" = 0 ] ||
        want "sound was recorded during the run on hw:0,0"
    [ "$(tail -c +"$((hw_bytes + 1))" "$dir/rate.raw" | head -c "$plug_bytes" | tr -d '\0' | wc -c)" -gt 0 ] ||
        want "nothing but silence was recorded during the run on plughw:0,0"
    want_crtc rate-after "$console" "CRTC after the runs"
    finish
    took rate
}

# Storage faults, once the tool has written 4 MiB of its first pass: what was
# done, what the injection answered, the system's text for the failure.
storage_check() { # NAME WHAT ANSWER TEXT
    local name=$1
    begin "faults: storage $2: the tool ends with its message and status 1, no file left"
    want_file "$dir/$name.inject" "$(printf '%b' "$3")"$'\n' "the fault's injection"
    want_step "$name" 1 "eMMC performance test: $4"$'\n' $'Sequential direct I/O, 512 MiB per pass, queue depth 1\n'
    want_clean_disk "$name"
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
