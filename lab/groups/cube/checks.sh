# corvalith-cube on vkms: the requests it sends and the CRTC state they leave
# (read back with lab-crtc), its snapshots, stop signals, and its music on the
# loopback card.
guest_timeout=300
guest_options=()

# The console's CRTC state, and the mode's width and height.
console=$(crtc board-before)
mode=${console#*mode=}
mode=${mode%% *}
w=${mode%x*} h=${mode#*x}

check_board_refused() {
    begin "cube: the default driver name is refused, console untouched"
    want_file "$dir/board-version.out" "corvalith-cube $release (DRM driver brevantix)"$'\n' "the board build's --version"
    want_status "$dir/board.status" 1
    want_file "$dir/board.out" "" "standard output"
    want_file "$dir/board.err" $'open Brevantix DRM display: No such device\n' "standard error"
    [[ $console == *console=1* ]] || want "the console's CRTC state before: $console"
    [ "$(crtc board-after)" = "$console" ] || want "CRTC after the refusal: expected \"$console\", got \"$(crtc board-after)\""
    finish
}

check_snapshots() {
    begin "cube: --mute --seconds 3 --snapshots"
    want_status "$dir/run.status" 0
    want_file "$dir/run.err" "" "standard error"
    want_line "$dir/run.out" 1 "Corvalith rotating cube | ${w}x${h} XRGB8888 | silent" banner
    want_line "$dir/run.out" 2 "Snapshot /tmp/snap/cube-a.ppm" "line 2"
    want_line "$dir/run.out" 3 "Snapshot /tmp/snap/cube-b.ppm" "line 3"
    want_report "$dir/run.out" 3
    [ "$(wc -l <"$dir/run.out")" = 4 ] || want "standard output: expected 4 lines, got $(quoted "$dir/run.out")"
    [ ! -e "$dir/cube-c.ppm" ] || want "a snapshot c was taken in a 3 s run"
    want_frame cube-a.ppm "$w" "$h" "$dir/cube-a.ppm"
    want_frame cube-b.ppm "$w" "$h" "$dir/cube-b.ppm" "$dir/cube-a.ppm"
    finish
    show "$dir/run.out"
}

check_crtc_restored() {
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
}

signal_check() { # SIGNAL
    begin "cube: SIG$1 ends the run with the report and the console restored"
    want_status "$dir/sig$1.status" 0
    want_file "$dir/sig$1.err" "" "standard error"
    want_report "$dir/sig$1.out"
    [[ $(crtc "sig$1-during") == *console=0* ]] || want "during: expected our framebuffer, got \"$(crtc "sig$1-during")\""
    [ "$(crtc "sig$1-after")" = "$console" ] ||
        want "after: expected the console's state \"$console\", got \"$(crtc "sig$1-after")\""
    finish
}
check_sigint() { signal_check INT; }
check_sigterm() { signal_check TERM; }
check_sighup() { signal_check HUP; }

check_music() {
    begin "cube: music on the loopback card is the song, sample for sample"
    want_status "$dir/music.status" 0
    want_line "$dir/music.out" 1 "Corvalith rotating cube | ${w}x${h} XRGB8888 | tracker audio" banner
    want_music "$dir/music.err" hw:0,0 '^cube music: ALSA underrun [0-9]+$'
    want_song "$dir/song.raw" "$dir/rec" "$dir/music.err"
    [ "$(crtc music-after)" = "$console" ] || want "after: expected the console's state, got \"$(crtc music-after)\""
    finish
    show "$dir/music.out" "$dir/music.err"
}

check_recipe() { recipe_check cube corvalith-cube "$dir/run.status"; }
