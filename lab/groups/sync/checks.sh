# The picture against the sound, on vkms. During a run with music, lab-scanout
# notes the vertical blanks and keeps each new picture of the cube's
# framebuffer (a grid of every eighth pixel over where the cube can be at
# 1024x768), and lab-record captures the loopback, all with CLOCK_MONOTONIC
# time stamps; the host finds the scene time of each picture and compares the
# picture in the framebuffer at each blank with the song position audible
# then (lab/host/sync_check.cpp): mean offset from -40 to +10 ms, standard
# deviation at most 10 ms, drift at most 5 ms per minute. Once with the
# loopback's clock at its nominal rate, once with it 1 % fast (snd-aloop's
# rate shift, which moves the loopback's playback and capture side alike).
guest_timeout=400
# Offsets of a few milliseconds are judged: no other guest runs beside this one.
guest_alone=yes
guest_options=()

sync_check() { # RATE_SHIFT TITLE
    local r=sync$1
    begin "$2"
    want_file "$dir/$r.mixer" $'set 2\n' "the loopback's rate shift (lab-mixer)"
    want_step $r 0
    want_start $r hw:0,0
    want_file "$(step_err $r.rec)" "" "recorder's standard error"
    grep -q ' overruns 0$' "$(step_out $r.rec)" ||
        want "the recorder lost frames, so the recording proves nothing: $(quoted "$(step_out $r.rec)")"
    want_file "$(step_err $r.scan)" "" "sampler's standard error"
    local judged rc=0
    judged=$("$judges/sync-check" 1024 768 "$dir/$r.scan" "$dir/$r.raw" "$dir/$r.timing" 2>&1) || rc=$?
    echo "$judged" | show
    [ $rc = 0 ] || want "offsets: $(echo "$judged" | grep '^  ' | tr -s ' ' | tr '\n' ';')"
    if [ "$1" != 100000 ]; then
        # The loopback's clock must really have run fast for this run to
        # show anything: 100000 / shift - 1 = +1 %.
        local ppm
        ppm=$(sed -n 's/^capture clock: \([-0-9.]*\) ppm.*/\1/p' <<<"$judged")
        awk -v p="${ppm:-0}" 'BEGIN { exit !(p > 8000 && p < 12000) }' ||
            want "the loopback's clock ran ${ppm:-?} ppm off nominal, not about +10000"
    fi
    finish
    show_step $r
    show "$(step_out $r.scan)"
}

check_nominal() { # time limit 300 s, alone
    sync_check 100000 "cube: the picture follows the sound on the loopback"
}
check_clock_fast() { # time limit 300 s, alone
    sync_check 99010 "cube: the picture follows the sound with the loopback's clock 1 % fast"
}
