# corvalith-cube on vkms: the requests it sends and the CRTC state they leave
# (read back with lab-crtc), its snapshots, stop signals, and its music on the
# loopback card.
guest_timeout=300
guest_options=()

# The console's CRTC state ($console), and the mode's width and height.
read_console board-before

check_board_refused() {
    begin "cube: the default driver name is refused, console untouched"
    want_file "$(step_out board-version)" "corvalith-cube $release (DRM driver brevantix)"$'\n' "the board build's --version"
    want_file "$(step_err board-version)" "" "the board build's --version, standard error"
    want_step board 1 $'open Brevantix DRM display: No such device\n' ""
    [[ $console == *console=1* ]] || want "the console's CRTC state before: $console"
    want_crtc board-after "$console" "CRTC after the refusal"
    finish
}

check_snapshots() {
    begin "cube: --mute --seconds 3 --snapshots"
    want_step run 0 ""
    want_banner run "$w" "$h" silent
    want_line run 2 "Snapshot /tmp/snap/cube-a.ppm" "line 2"
    want_line run 3 "Snapshot /tmp/snap/cube-b.ppm" "line 3"
    want_report run 3
    [ "$(wc -l <"$(step_out run)")" = 4 ] || want "standard output: expected 4 lines, got $(quoted "$(step_out run)")"
    [ ! -e "$dir/cube-c.ppm" ] || want "a snapshot c was taken in a 3 s run"
    want_frame cube-a.ppm "$w" "$h" "$dir/cube-a.ppm"
    want_frame cube-b.ppm "$w" "$h" "$dir/cube-b.ppm" "$dir/cube-a.ppm"
    finish
    show "$(step_out run)"
}

check_crtc_restored() {
    begin "cube: the CRTC shows our framebuffer, then the console's again"
    local during
    during=$(crtc run-during)
    want_crtc run-before "$console" before
    case $during in
    *"fb_size=${w}x${h} fb_bpp=32 console=0") ;;
    *) want "during: expected a ${w}x${h} 32 bpp framebuffer other than the console's, got \"$during\"" ;;
    esac
    [[ $during == *"mode=${w}x${h} x=0 y=0"* ]] || want "during: expected the console's mode at 0,0, got \"$during\""
    want_crtc run-after "$console" "after: the console's state"
    finish
}

signal_check() { # SIGNAL
    begin "cube: SIG$1 ends the run with the report and the console restored"
    want_step "sig$1" 0 ""
    want_report "sig$1"
    [[ $(crtc "sig$1-during") == *console=0* ]] || want "during: expected our framebuffer, got \"$(crtc "sig$1-during")\""
    want_crtc "sig$1-after" "$console" "after: the console's state"
    finish
}
check_sigint() { signal_check INT; }
check_sigterm() { signal_check TERM; }
check_sighup() { signal_check HUP; }

check_music() {
    begin "cube: music on the loopback card is the song, sample for sample"
    want_step music 0
    want_banner music "$w" "$h" "tracker audio"
    want_music music hw:0,0 '^cube music: ALSA underrun [0-9]+$'
    want_song "$dir/song.raw" rec music
    want_crtc music-after "$console" "after: the console's state"
    finish
    show_step music
}

check_recipe() {
    recipe_check "cube: the README's driver-name recipe gives the name corvalith-cube accepts" corvalith-cube run
}
