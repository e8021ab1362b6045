# corvalith-io on vkms's fbdev (/dev/fb0) and on uinput devices through evdev.
guest_timeout=300
# The one time judged, the monitor's end after an unplug, is bounded at
# 500 ms and takes tens: the guest runs beside the others.
guest_alongside=yes
guest_options=()

check_bars() {
    begin "io: framebuffer bars at the exact value, memory restored"
    want_bars fb
    finish
    echo "     | $fb_info; bars: $(cat "$dir/fb.bars")"
}

signal_check() { # SIGNAL
    begin "io: SIG$1 during the hold restores the memory"
    want_step "fb$1" 0 ""
    want_file "$dir/fb$1.verify" $'ok\n' "framebuffer memory after the run"
    finish
}
check_sigint() { signal_check INT; }
check_sigterm() { signal_check TERM; }
check_sighup() { signal_check HUP; }

check_events() {
    begin "io: events from a uinput device, in order"
    want_step ev 0 "" "Kavrilon | Read-only input events from $(cat "$dir/ev.node") (3 seconds).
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
"
    finish
}

check_full_output() {
    begin "io: events to a full standard output fails with status 1"
    want_step evfull 1 $'write standard output: No space left on device\n'
    finish
}

check_unplug() {
    begin "io: unplugging the device ends the monitor"
    want_step unplug 1 $'Input device disconnected\n' "Kavrilon | Read-only input events from $(cat "$dir/unplug.node") (10 seconds).
type=1 code=28 value=1
type=0 code=0 value=0
type=1 code=28 value=0
type=0 code=0 value=0
"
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
