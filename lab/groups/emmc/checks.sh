# corvalith-emmc on a real ext4 disk (virtio-blk): a full run, and the
# refusals. Its passes keep one emulated CPU busy for minutes: its guest runs
# beside the others.
guest_timeout=900
guest_alongside=yes
guest_options=(--disk 700)

# A test file left in the listing FILE.
want_no_file() { # FILE
    ! grep -q '^\.corvalith-emmc-' "$1" ||
        want "a test file was left: $(grep '^\.corvalith-emmc-' "$1" | tr '\n' ' ')"
}

check_full_run() {
    begin "emmc: a full run on a fresh ext4 disk"
    want_status "$dir/full.status" 0
    want_file "$dir/full.err" "" "standard error"
    local lines
    lines=$(wc -l <"$dir/full.out")
    [ "$lines" = 7 ] || want "lines on standard output: expected 7, got $lines: $(quoted "$dir/full.out")"
    want_line "$dir/full.out" 1 "Sequential direct I/O, 512 MiB per pass, queue depth 1" title
    local n=2 size op line
    for size in 4 128 1024; do
        for op in write read; do
            line=$(sed -n "${n}p" "$dir/full.out")
            if [[ ! $line =~ ^$size\ KiB\ $op\ ([0-9]+\.[0-9][0-9])\ MiB/s\ \(([0-9]+\.[0-9][0-9][0-9])\ s\)$ ]]; then
                want "line $n: expected \"$size KiB $op R MiB/s (T s)\", got \"$line\""
            elif ! awk -v r="${BASH_REMATCH[1]}" -v t="${BASH_REMATCH[2]}" \
                    'BEGIN { e = 512 / t - r; exit !(t > 0 && e < 0.02 * r + 0.01 && e > -0.02 * r - 0.01) }'; then
                want "line $n: the rate is not 512 MiB over the time: \"$line\""
            fi
            n=$((n + 1))
        done
    done
    want_no_file "$dir/full.ls"
    cmp -s "$dir/full.after" "$dir/full.before" ||
        want "space given back: before the run $(cat "$dir/full.before"), after it $(cat "$dir/full.after")"
    finish
    show "$dir/full.out"
}

check_read_only() {
    begin "emmc: a read-only mount is refused at creation"
    want_status "$dir/ro.status" 1
    want_file "$dir/ro.out" "" "standard output"
    want_file "$dir/ro.err" $'create direct I/O test file: Read-only file system\n' "standard error"
    want_no_file "$dir/ro.ls"
    finish
}

check_too_small() {
    begin "emmc: a disk one block short of 576 MiB is refused"
    want_file "$dir/short.fill" $'available 603975680\n' "space left by the filler"
    want_status "$dir/short.status" 1
    want_file "$dir/short.out" "" "standard output"
    want_file "$dir/short.err" $'A writable filesystem with 576 MiB free is required\n' "standard error"
    want_no_file "$dir/short.ls"
    finish
}

check_tmpfs() {
    begin "emmc: a tmpfs (no direct I/O) is refused at creation, no file left"
    want_status "$dir/tmpfs.status" 1
    want_file "$dir/tmpfs.out" "" "standard output"
    want_file "$dir/tmpfs.err" $'create direct I/O test file: Invalid argument\n' "standard error"
    want_no_file "$dir/tmpfs.ls"
    finish
}
