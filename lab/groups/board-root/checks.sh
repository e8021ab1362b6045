# The static cube in a root like many boards' own: a C library, ALSA's default
# device a plugin in a shared object (lab/plugins), and users and groups looked
# up through "compat" in /etc/nsswitch.conf. The dynamic cube, the control,
# loads the plugin and plays through it.
guest_timeout=300
# Nothing here is judged by its timing: the guest runs beside the others.
guest_alongside=yes
guest_options=()

read_console before

check_plugin_control() {
    begin "static: board root: the dynamic cube plays through the plugin in a shared object"
    want_file "$dir/plugins.ls" $'libasound_module_pcm_labfwd.so\n' "alsa-lib's plugin directory"
    want_step control 0
    want_banner control "$w" "$h" "tracker audio"
    grep -qE '^cube music: default, S16_LE, 48000 Hz stereo' "$(step_err control)" ||
        want "start message: got $(quoted "$(step_err control)")"
    finish
}

# The static cube's run on DEVICE, its banner saying whether it plays.
static_run() { # DEVICE SOUND
    want_step "$1" 0
    want_banner "$1" "$w" "$h" "$2"
    want_report "$1"
    if [ ! -s "$dir/$1.maps" ]; then
        want "no memory map of the running cube"
    elif grep -q '\.so' "$dir/$1.maps"; then
        want "shared objects mapped into the static cube: $(grep -o '[^ ]*\.so[^ ]*' "$dir/$1.maps" | sort -u | tr '\n' ' ')"
    fi
    want_crtc "$1-after" "$console" "console after"
    finish
    show_step "$1"
}

check_default_silent() {
    begin "static: board root: \"default\" in a shared object fails to open, the cube runs silent"
    # (alsa-lib's own message, "ALSA lib ...", names the shared object.)
    want_last_err default "cube music: open default: No such device or address"
    grep -q '^ALSA lib .*libasound_module_pcm_labfwd.so' "$(step_err default)" ||
        want "alsa-lib did not name the shared object: $(quoted "$(step_err default)")"
    static_run default silent
}

check_dmix_plays() {
    begin "static: board root: dmix with ipc_gid from /etc/group under \"group: compat\" plays"
    want_start mixed mixed 'S(16|24)_LE'
    static_run mixed "tracker audio"
}
