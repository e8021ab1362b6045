# The board-root group's guest steps: the static cube in a root like many
# boards' own, the default ALSA device a plugin in a shared object, users and
# groups looked up through "compat".
S=/lab/static
ls /usr/lib/aarch64-linux-gnu/alsa-lib >$o/plugins.ls
printf 'passwd: compat\ngroup: compat\nshadow: compat\n' >/etc/nsswitch.conf
printf 'root:x:0:0:root:/root:/bin/sh\n' >/etc/passwd
printf 'root:x:0:\naudio:x:29:\n' >/etc/group
cat >/etc/asound.conf <<'EOF_CONF'
pcm.!default { type labfwd }
pcm.mixed {
    type dmix
    ipc_key 5678
    ipc_gid audio
    slave { pcm "hw:0,0" }
}
EOF_CONF
# Without HOME, alsa-lib looks the user up for ~/.asoundrc.
unset HOME

watch_crtc
echo "state before" >&3

step control env CORVALITH_CUBE_PCM=default corvalith-cube --seconds $sound_seconds
echo "state control-after" >&3

for dev in default mixed; do
    step_start $dev env CORVALITH_CUBE_PCM=$dev $S/corvalith-cube --seconds $sound_seconds
    echo "change $dev-during 10000" >&3
    wait_for $o/crtc.txt "$dev-during" 300
    sleep 1
    cat /proc/$pid/maps >$o/$dev.maps
    step_end $dev
    echo "state $dev-after" >&3
done
exec 3>&-
wait
