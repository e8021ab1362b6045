# corvalith-emmc on a real ext4 disk (virtio-blk): a full run, and the
# refusals. Its passes keep one emulated CPU busy for minutes: its guest runs
# beside the others.
guest_timeout=900
guest_alongside=yes
guest_options=(--disk 700)

check_full_run() {
    begin "emmc: a full run on a fresh ext4 disk"
    want_step full 0 ""
    local lines
    lines=$(wc -l <"$(step_out full)")
    [ "$lines" = 7 ] || want "lines on standard output: expected 7, got $lines: $(quoted "$(step_out full)")"
    want_line full 1 "Sequential direct I/O, 512 MiB per pass, queue depth 1" title
    local n=2 size op line
    for size in 4 128 1024; do
        for op in write read; do
            line=$(sed -n "${n}p" "$(step_out full)")
            if [[ ! $line =~ ^$size\ KiB\ $op\ ([0-9]+\.[0-9][0-9])\ MiB/s\ \(([0-9]+\.[0-9][0-9][0-9])\ s\)$ ]]; then
                want "line $n: expected \"$size KiB $op R MiB/s (T s)\", got \"$line\""
            elif ! awk -v r="${BASH_REMATCH[1]}" -v t="${BASH_REMATCH[2]}" \
                    'BEGIN { e = 512 / t - r; exit !(t > 0 && e < 0.02 * r + 0.01 && e > -0.02 * r - 0.01) }'; then
                want "line $n: the rate is not 512 MiB over the time: \"$line\""
            fi
            n=$((n + 1))
        done
    done
    want_clean_disk full
    finish
    show "$(step_out full)"
}

check_read_only() {
    begin "emmc: a read-only mount is refused at creation"
    want_step ro 1 $'create direct I/O test file: Read-only file system\n' ""
    want_no_test_file ro
    finish
}

check_too_small() {
    begin "emmc: a disk one block short of 576 MiB is refused"
    want_file "$dir/short.fill" $'available 603975680\n' "space left by the filler"
    want_step short 1 $'A writable filesystem with 576 MiB free is required\n' ""
    want_no_test_file short
    finish
}

check_tmpfs() {
    begin "emmc: a tmpfs (no direct I/O) is refused at creation, no file left"
    want_step tmpfs 1 $'create direct I/O test file: Invalid argument\n' ""
    want_no_test_file tmpfs
    finish
}
