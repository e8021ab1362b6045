# corvalith-io devices on the real kernel, once per row (lab/groups/devices/
# rows): vkms with its fbdev, the loopback card, a uinput device and the USB
# keyboard and sound card (run --usb), virtio-gpu, bochs-drm, and vkms behind
# a render-only card0 (run --render-first). Each line of the listing is judged
# against what the kernel says of the same device in sysfs, /proc and debugfs,
# and the tarball's cube (built with the default name) runs on the display
# with the name the README's recipe gives; the static build must print the
# same, also chrooted into a root of nothing but /dev;
# the display must be left as it was; the listing, held still right after its
# open (by lab/preload/lab-stall.c), must be no master, and a cube started
# then, while the listing runs over and over, or running while it lists, must
# not be disturbed.
guest_timeout=300
# The listing against the kernel's word, and cubes judged by their status and
# their report, not their timing: the guest runs beside the others.
guest_alongside=yes
driver=$row
case $row in
"$drm_driver") guest_options=(--usb) ;;
vgem-vkms)
    guest_options=(--render-first)
    driver=vkms
    ;;
*) guest_options=(--display "$row") ;;
esac
cube=corvalith-cube-tarball

# The README's recipe for the DRM driver's name through corvalith-io devices,
# one line per document (README, the cube's manual page as man shows it, the
# tarball's README).
devices_recipe_lines() {
    local start='corvalith-io devices | '
    grep -m1 "^$start" "$top/README.md" || echo "(none in README.md)"
    LC_ALL=C MANWIDTH=1000 man -l "$top/man/corvalith-cube.1" 2>/dev/null | sed 's/^ *//' |
        awk -v s="$start" 'index($0, s) == 1 && !found { print; found = 1 } END { exit !found }' ||
        echo "(none in corvalith-cube.1)"
    grep -m1 "^$start" "$top/packaging/README.static" || echo "(none in README.static)"
}

guest_vars() {
    echo "devices_cube=$cube"
    echo "devices_driver=$driver"
    echo "devices_usb=$([ "$row" = "$drm_driver" ] && echo 1 || echo 0)"
    echo "devices_recipe() { $(devices_recipe_lines | head -n 1); }"
}

out=$dir/devices.out
ref=$dir/reference.txt
# The display's card: the one whose line shows a framebuffer.
card=$(cat "$dir/card.txt" 2>/dev/null)
default_driver=$(sed -n 's/^CORVALITH_DRM_DRIVER:[A-Z]*=//p' "$static_build/CMakeCache.txt" 2>/dev/null)
# The listing's line for NODE in FILE.
devices_line() { grep -m1 "^[a-z]* $2 " "$1"; }
before=$(crtc before)
mode=${before#*mode=}
mode=${mode%% *}
# The refresh rate from the CRTC's mode in debugfs ("mode: NAME: vrefresh
# clock hdisplay hsync_start hsync_end htotal vdisplay ... vtotal ..."), to
# the hundredth, and the kernel's own rounding of it.
read -r rate vrefresh < <(awk '$1 == "mode:" {
    c = $4 * 100000; p = $8 * $12; r = int((c + int(p / 2)) / p)
    if (r % 100 == 0) printf "%d %d\n", r / 100, $3; else printf "%d.%02d %d\n", int(r / 100), r % 100, $3
    exit }' "$dir/drm-state.txt" 2>/dev/null)
mode=$mode@${rate:-?}

check_lines() {
    begin "devices ($row): every line names what the guest has"
    want_status "$dir/devices.status" 0
    want_file "$dir/devices.err" "" "standard error"
    local order line
    order=$(awk '{ print $1 }' "$out" | uniq | tr '\n' ' ')
    [ "$order" = "drm fb input sound " ] || want "classes: expected \"drm fb input sound\" in that order, got \"$order\""
    # The display: the name the tarball's cube is told, the kernel's own, the
    # mode on the CRTC; a render-only card before it, without mode setting.
    local cube_name
    cube_name=$(sed -n 's/^corvalith-cube [^ ]* (DRM driver \(.*\))$/\1/p' "$dir/cube-version.out")
    [ "$cube_name" = "$default_driver" ] || want "the tarball's cube names \"$cube_name\", not the default \"$default_driver\""
    want_file "$dir/debugfs-name.txt" "$driver"$'\n' "the driver's name in debugfs"
    local cards
    cards=$(cat "$dir/cards.txt" 2>/dev/null)
    [ "$(grep -c '^drm ' "$out")" = "$cards" ] || want "drm lines: expected $cards (one per card), got $(grep -c '^drm ' "$out")"
    if [ "$row" = vgem-vkms ]; then
        [ "$card" = 1 ] || want "the display's card: expected card1 behind the render-only card0, got \"$card\""
        line=$(devices_line "$out" /dev/dri/card0)
        [ "$line" = 'drm /dev/dri/card0 driver="vgem" crtcs=none' ] || want "the render-only card0: got \"$line\""
    fi
    line=$(devices_line "$out" "/dev/dri/card$card")
    [[ $line =~ ^drm\ /dev/dri/card$card\ driver=\"$driver\"\ crtc[0-9]+=$mode,framebuffer$ ]] ||
        want "drm line: expected driver=\"$driver\" and one CRTC at $mode showing a framebuffer, got \"$line\""
    awk -v r="${rate:-x}" -v v="${vrefresh:-y}" 'BEGIN { exit !(r + 0 > 0 && int(r + 0.5) == v + 0) }' ||
        want "the kernel's refresh rate $vrefresh Hz is not $rate Hz rounded (debugfs: $(grep -m1 'mode:' "$dir/drm-state.txt"))"
    # Framebuffers, input devices and sound cards: as sysfs and /proc say.
    local kind node name bus vendor product size bpp stride id pcms rest
    while IFS='|' read -r kind name rest; do
        node=${kind#* }
        kind=${kind%% *}
        case $kind in
        fb)
            IFS='|' read -r size bpp stride <<<"$rest"
            line=$(devices_line "$out" "$node")
            [[ $line == "fb $node id=\"$name\" visible="*" virtual=$size bpp=$bpp "*" line_length=$stride "*" bars=yes" ]] ||
                want "fb line: expected id \"$name\", virtual $size, $bpp bpp, line length $stride, bars=yes; got \"$line\""
            ;;
        input)
            IFS='|' read -r bus vendor product <<<"$rest"
            case $bus in
            0003) bus=usb ;;
            0006) bus=virtual ;;
            0019) bus=host ;;
            *) bus=0x$bus ;;
            esac
            line=$(devices_line "$out" "$node")
            [[ $line == "input $node name=\"$name\" bus=$bus vendor=0x$vendor product=0x$product kind="* ]] ||
                want "input line: expected \"$name\" $bus $vendor:$product, got \"$line\""
            ;;
        sound)
            IFS='|' read -r id name pcms <<<"$name|$rest"
            line=$(devices_line "$out" "/dev/snd/controlC$node")
            local expected="sound /dev/snd/controlC$node card=$node id=\"$id\" name=\"$name\"" pcm
            for pcm in ${pcms//|/ }; do
                expected+=" $pcm"
            done
            [ "$line" = "$expected" ] || want "sound line: expected \"$expected\", got \"$line\""
            ;;
        esac
    done <"$ref"
    for kind in fb input sound; do
        [ "$(grep -c "^$kind " "$out")" = "$(grep -c "^$kind " "$ref")" ] ||
            want "$kind lines: expected $(grep -c "^$kind " "$ref") (as the kernel has), got $(grep -c "^$kind " "$out")"
    done
    # The devices the lab put there, by name and kind.
    node=$(cat "$dir/uinput.node")
    line=$(devices_line "$out" "$node")
    [ "$line" = "input $node name=\"lab virtual keys and pointer\" bus=virtual vendor=0x1d6b product=0x0104 kind=keys,pointer" ] ||
        want "the uinput device $node: expected its name, virtual bus, 1d6b:0104 and kind=keys,pointer, got \"$line\""
    grep -qx 'sound /dev/snd/controlC0 card=0 id="Loopback" name="Loopback" playback=hw:0,0 playback=hw:0,1 capture=hw:0,0 capture=hw:0,1' "$out" ||
        want "no line for the loopback card as card 0 with its two PCM devices both ways"
    if [ "$row" = "$drm_driver" ]; then
        grep -qE '^input /dev/input/event[0-9]+ name="QEMU QEMU USB Keyboard" bus=usb vendor=0x0627 product=0x0001 kind=keyboard$' "$out" ||
            want "no keyboard line for the USB keyboard"
        grep -qE '^sound /dev/snd/controlC1 card=1 id="[^"]+" name="QEMU USB Audio" playback=hw:1,0$' "$out" ||
            want "no line for the USB sound card as card 1"
    fi
    finish
    show "$out"
}

check_static_same() {
    begin "devices ($row): the static build prints the same, also on a root of device nodes alone"
    want_status "$dir/static.status" 0
    want_file "$dir/static.err" "" "standard error"
    cmp -s "$dir/static.out" "$out" || want "the static build printed $(quoted "$dir/static.out")"
    want_status "$dir/bare.status" 0
    want_file "$dir/bare.err" "" "standard error on the bare root"
    want_file "$dir/bare.ls" $'corvalith-io\ndev\n' "the bare root"
    cmp -s "$dir/bare.out" "$out" || want "on the bare root: $(quoted "$dir/bare.out")"
    finish
}

check_recipe() {
    begin "devices ($row): the README's driver-name recipe gives the name the cube accepts"
    [ "$(devices_recipe_lines | sort -u | wc -l)" = 1 ] ||
        want "the recipe differs between the README, the manual page and the tarball's README: $(devices_recipe_lines | tr '\n' '|')"
    want_file "$dir/recipe.out" "$driver"$'\n' "the recipe's output"
    want_file "$dir/recipe.err" "" "the recipe's standard error"
    finish
}

check_display_left() {
    begin "devices ($row): the display is left as it was"
    [[ $before == *console=1* ]] || want "the console's CRTC state before: \"$before\""
    [ "$(crtc after)" = "$before" ] || want "CRTC after the listing: expected \"$before\", got \"$(crtc after)\""
    finish
}

check_no_master() {
    begin "devices ($row): the listing is no master once it asks, and a display program takes the display"
    local masters
    masters=$(awk '$1 == "corvalith-io" { print $4 }' "$dir/stall.clients" 2>/dev/null | tr '\n' ' ')
    [ "$masters" = "n " ] ||
        want "the held listing in debugfs's clients: expected one, not master, got \"$masters\" in $(quoted "$dir/stall.clients")"
    want_status "$dir/stall-cube.status" 0
    want_file "$dir/stall-cube.err" "" "the cube's standard error"
    grep -q '^Presented ' "$dir/stall-cube.out" || want "the cube's report is missing: $(quoted "$dir/stall-cube.out")"
    want_status "$dir/stall.status" 0
    cmp -s "$dir/stall.out" "$out" || want "the held listing printed $(quoted "$dir/stall.out")"
    finish
}

check_cubes_start_meanwhile() {
    begin "devices ($row): a display program started while the listing runs takes the display"
    local n count
    count=$(cat "$dir/loop.count" 2>/dev/null || echo 0)
    [ "$count" -ge 5 ] 2>/dev/null || want "the listing ran only $count times during the cubes' start"
    want_file "$dir/loop.err" "" "the repeated listing's errors"
    for n in 1 2 3 4 5; do
        want_status "$dir/race$n.status" 0
        want_file "$dir/race$n.err" "" "standard error of cube $n"
        grep -q '^Presented ' "$dir/race$n.out" || want "cube $n: no report, $(quoted "$dir/race$n.out")"
    done
    finish
    echo "     | the listing ran $count times while five cubes started"
}

check_cube_undisturbed() {
    begin "devices ($row): a display program holding the display runs on undisturbed"
    local held line
    held=$(crtc held-before)
    want_status "$dir/held.status" 0
    want_file "$dir/held.err" "" "the cube's standard error"
    grep -q '^Presented ' "$dir/held.out" || want "the cube's report is missing: $(quoted "$dir/held.out")"
    [[ $held == *console=0* ]] || want "the cube's framebuffer was not on the CRTC: \"$held\""
    [ "$(crtc held-after)" = "$held" ] || want "CRTC after the listing: expected \"$held\", got \"$(crtc held-after)\""
    want_status "$dir/held-devices.status" 0
    line=$(devices_line "$dir/held-devices.out" "/dev/dri/card$card")
    [[ $line =~ ^drm\ /dev/dri/card$card\ driver=\"$driver\"\ crtc[0-9]+=$mode,framebuffer$ ]] ||
        want "drm line while the cube runs: \"$line\""
    [ "$(crtc end)" = "$before" ] || want "the console after the cube: expected \"$before\", got \"$(crtc end)\""
    finish
}

# Every CRTC of every card at step LABEL, one per line (lab-crtc's +all line).
crtcs_all() { sed -n "s/^$1+all //p" "$dir/crtc.txt" 2>/dev/null | tr ' ' '\n'; }

check_cube_on_the_display() {
    begin "devices ($row): the tarball's cube, told the recipe's name, shows the renderer's frames on card$card and gives every CRTC back"
    want_status "$dir/snap.status" 0
    want_file "$dir/snap.err" "" "standard error"
    want_line "$dir/snap.out" 1 "Corvalith rotating cube | ${mode%@*} XRGB8888 | silent" "banner"
    want_report "$dir/snap.out"
    local w=${mode%@*}
    local h=${w#*x}
    w=${w%x*}
    want_frame cube-a.ppm "$w" "$h" "$dir/cube-a.ppm"
    want_frame cube-b.ppm "$w" "$h" "$dir/cube-b.ppm" "$dir/cube-a.ppm"
    local before
    before=$(crtcs_all before)
    [ -n "$before" ] || want "no state of every CRTC before"
    [ "$(crtcs_all snap-after)" = "$before" ] || want "after the run: every CRTC expected as before ($(echo $before)), got $(crtcs_all snap-after | tr '\n' ' ')"
    want_status "$dir/term.status" 0
    grep -q '^Presented ' "$dir/term.out" || want "the SIGTERM run's report is missing: $(quoted "$dir/term.out")"
    [ "$(crtcs_all term-after)" = "$before" ] || want "after SIGTERM: every CRTC expected as before ($(echo $before)), got $(crtcs_all term-after | tr '\n' ' ')"
    # While it runs the cube is master of its card alone: every other card it
    # looked at was closed at once.
    local n masters
    for n in $(cat "$dir/cards.list" 2>/dev/null); do
        masters=$(awk '$1 ~ /^corvalith-cube/ { print $4 }' "$dir/clients-$n.txt" 2>/dev/null | tr '\n' ' ')
        if [ "$n" = "$card" ]; then
            [ "$masters" = "y " ] || want "card$n (the display) in debugfs's clients during the run: expected the cube as master, got \"$masters\" in $(quoted "$dir/clients-$n.txt")"
        else
            [ -z "$masters" ] || want "card$n in debugfs's clients during the run: expected no cube, got \"$masters\" in $(quoted "$dir/clients-$n.txt")"
        fi
    done
    finish
    echo "     | $(sed -n 1p "$dir/snap.out"); $(sed -n '$p' "$dir/snap.out")"
    echo "     | CRTCs before: $(echo $before)"
    echo "     | during: $(crtcs_all snap-during | tr '\n' ' ')"
    echo "     | after: $(crtcs_all snap-after | tr '\n' ' '); after SIGTERM: $(crtcs_all term-after | tr '\n' ' ')"
}
