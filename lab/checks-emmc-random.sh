# The lab's "emmc-random" group, sourced by checks.sh: corvalith-emmc --random
# on the guest's ext4 virtio disk, and the same run ended by a full disk and
# by a disk failing with EIO (lab/guest/emmc-random.sh).

emmc_random_guest() {
    local dir=$work/emmc-random script=$work/emmc-random.sh
    { guest_prelude; cat "$lab_src/guest/emmc-random.sh"; } >"$script"
    guest "$dir" 600 "$script" --qmp --disk 700 >"$dir.log" 2>&1
}

emmc_random_judge() {
    local dir=$work/emmc-random
    local title="Random direct I/O, 4 KiB requests over 512 MiB, queue depth 1, 10 s per pass"
    cat "$dir.log"
    if [ ! -f "$dir/error.after" ]; then
        fail "emmc-random: guest run" "the guest did not finish its script (see above)"
        return
    fi

    begin "emmc-random: a random run on a fresh ext4 disk"
    want_status "$dir/plain.status" 0
    want_file "$dir/plain.err" "" "standard error"
    [ "$(sed -n 1p "$dir/plain.out")" = "$title" ] ||
        want "title: expected \"$title\", got \"$(sed -n 1p "$dir/plain.out")\""
    local lines n=2 op line
    lines=$(wc -l <"$dir/plain.out")
    [ "$lines" = 3 ] || want "lines on standard output: expected 3, got $lines: $(quoted "$dir/plain.out")"
    for op in write read; do
        line=$(sed -n "${n}p" "$dir/plain.out")
        # IOPS and MiB/s agree (MiB/s = IOPS x 4 KiB), and p50 <= p99 <= max.
        if [[ ! $line =~ ^4\ KiB\ random\ $op\ ([0-9]+)\ IOPS\ ([0-9]+\.[0-9]{2})\ MiB/s,\ latency\ p50\ ([0-9]+\.[0-9]{3})\ ms\ p99\ ([0-9]+\.[0-9]{3})\ ms\ max\ ([0-9]+\.[0-9]{3})\ ms$ ]]; then
            want "line $n: expected \"4 KiB random $op N IOPS R MiB/s, latency p50 A ms p99 B ms max C ms\", got \"$line\""
        elif ! awk -v i="${BASH_REMATCH[1]}" -v r="${BASH_REMATCH[2]}" -v a="${BASH_REMATCH[3]}" \
                -v b="${BASH_REMATCH[4]}" -v c="${BASH_REMATCH[5]}" \
                'BEGIN { e = (i * 4096 / 1048576) - r; exit !(i > 0 && e < 0.01 + 0.5 * 4096 / 1048576 && e > -0.01 - 0.5 * 4096 / 1048576 && a > 0 && a <= b && b <= c) }'; then
            want "line $n: figures that do not fit together: \"$line\""
        fi
        n=$((n + 1))
    done
    grep -q '^\.corvalith-emmc-' "$dir/plain.ls" && want "a test file was left: $(grep '^\.corvalith-emmc-' "$dir/plain.ls" | tr '\n' ' ')"
    cmp -s "$dir/plain.after" "$dir/plain.before" ||
        want "space given back: before the run $(cat "$dir/plain.before"), after it $(cat "$dir/plain.after")"
    finish
    sed 's/^/     | /' "$dir/plain.out"

    # name, what was done, what the injection answered, the system's text.
    local faults=(
        "full|the disk filled up while the file is laid out (lab-fill all)|available 0|No space left on device"
        'error|every write failing with EIO (blkdebug) in the random write pass|{"return": {}}\n{"return": {}}|Input/output error'
    )
    local row name what answer text
    for row in "${faults[@]}"; do
        IFS='|' read -r name what answer text <<<"$row"
        begin "emmc-random: $what: the message, status 1, no file left"
        want_file "$dir/$name.inject" "$(printf '%b' "$answer")"$'\n' "the fault's injection"
        want_status "$dir/$name.status" 1
        want_file "$dir/$name.out" "$title"$'\n' "standard output (the title only)"
        want_file "$dir/$name.err" "eMMC performance test: $text"$'\n' "standard error"
        grep -q '^\.corvalith-emmc-' "$dir/$name.ls" &&
            want "a test file was left: $(grep '^\.corvalith-emmc-' "$dir/$name.ls" | tr '\n' ' ')"
        cmp -s "$dir/$name.after" "$dir/$name.before" ||
            want "space given back: before the run $(cat "$dir/$name.before"), after it $(cat "$dir/$name.after")"
        finish
    done
}
