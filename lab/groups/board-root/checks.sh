# The static cube in a root like many boards' own: a C library, ALSA's default
# device a plugin in a shared object (lab/plugins), and users and groups looked
# up through "compat" in /etc/nsswitch.conf. The dynamic cube, the control,
# loads the plugin and plays through it.
guest_timeout=300
# Nothing here is judged by its timing: the guest runs beside the others.
guest_alongside=yes
guest_options=()

console=$(crtc before)
mode=${console#*mode=}
mode=${mode%% *}
w=${mode%x*} h=${mode#*x}

check_plugin_control() {
    begin "static: board root: the dynamic cube plays through the plugin in a shared object"
    want_file "$dir/plugins.ls" $'libasound_module_pcm_labfwd.so\n' "alsa-lib's plugin directory"
    want_status "$dir/control.status" 0
    want_line "$dir/control.out" 1 "Corvalith rotating cube | ${w}x${h} XRGB8888 | tracker audio" banner
    grep -qE '^cube music: default, S16_LE, 48000 Hz stereo' "$dir/control.err" ||
        want "start message: got $(quoted "$dir/control.err")"
    finish
}

# The static cube's run on DEVICE, its banner saying whether it plays.
static_run() { # DEVICE BANNER_END
    want_status "$dir/$1.status" 0
    want_line "$dir/$1.out" 1 "Corvalith rotating cube | ${w}x${h} XRGB8888 | $2" banner
    want_report "$dir/$1.out"
    if [ ! -s "$dir/$1.maps" ]; then
        want "no memory map of the running cube"
    elif grep -q '\.so' "$dir/$1.maps"; then
        want "shared objects mapped into the static cube: $(grep -o '[^ ]*\.so[^ ]*' "$dir/$1.maps" | sort -u | tr '\n' ' ')"
    fi
    [ "$(crtc "$1-after")" = "$console" ] ||
        want "console after: expected \"$console\", got \"$(crtc "$1-after")\""
    finish
    show "$dir/$1.out" "$dir/$1.err"
}

check_default_silent() {
    begin "static: board root: \"default\" in a shared object fails to open, the cube runs silent"
    # (alsa-lib's own message, "ALSA lib ...", names the shared object.)
    [ "$(tail -n 1 "$dir/default.err")" = "cube music: open default: No such device or address" ] ||
        want "standard error: expected to end in \"cube music: open default: No such device or address\", got $(quoted "$dir/default.err")"
    grep -q '^ALSA lib .*libasound_module_pcm_labfwd.so' "$dir/default.err" ||
        want "alsa-lib did not name the shared object: $(quoted "$dir/default.err")"
    static_run default silent
}

check_dmix_plays() {
    begin "static: board root: dmix with ipc_gid from /etc/group under \"group: compat\" plays"
    grep -qE '^cube music: mixed, S(16|24)_LE, 48000 Hz stereo, period=[0-9]+ buffer=[0-9]+ frames$' "$dir/mixed.err" ||
        want "start message: got $(quoted "$dir/mixed.err")"
    static_run mixed "tracker audio"
}
