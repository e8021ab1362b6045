# corvalith-emmc --random on the guest's ext4 virtio disk, every request to
# which waits 4 ms first (the kernel's delay target), and the same run ended by
# a full disk and by a disk failing with EIO.
guest_timeout=600
# The figures are judged against the delay, with room for a busy machine: the
# guest runs beside the others.
guest_alongside=yes
delay_ms=4
guest_options=(--qmp --disk 700 --disk-delay "$delay_ms")

title="Random direct I/O, 4 KiB requests over 512 MiB, queue depth 1, 10 s per pass"

# pass_line N OP: line N of the plain run, into $line, is the OP pass's, its
# figures in BASH_REMATCH: 1 IOPS, 2 MiB/s, 3 p50, 4 p99, 5 max (ms).
pass_line() {
    line=$(sed -n "${1}p" "$(step_out plain)")
    [[ $line =~ ^4\ KiB\ random\ $2\ ([0-9]+)\ IOPS\ ([0-9]+\.[0-9]{2})\ MiB/s,\ latency\ p50\ ([0-9]+\.[0-9]{3})\ ms\ p99\ ([0-9]+\.[0-9]{3})\ ms\ max\ ([0-9]+\.[0-9]{3})\ ms$ ]]
}

check_plain_run() {
    begin "emmc-random: a random run on a fresh ext4 disk"
    want_step plain 0 ""
    want_line plain 1 "$title" title
    local lines n=2 op line
    lines=$(wc -l <"$(step_out plain)")
    [ "$lines" = 3 ] || want "lines on standard output: expected 3, got $lines: $(quoted "$(step_out plain)")"
    for op in write read; do
        # IOPS and MiB/s agree (MiB/s = IOPS x 4 KiB), and p50 <= p99 <= max.
        if ! pass_line $n $op; then
            want "line $n: expected \"4 KiB random $op N IOPS R MiB/s, latency p50 A ms p99 B ms max C ms\", got \"$line\""
        elif ! awk -v i="${BASH_REMATCH[1]}" -v r="${BASH_REMATCH[2]}" -v a="${BASH_REMATCH[3]}" \
                -v b="${BASH_REMATCH[4]}" -v c="${BASH_REMATCH[5]}" \
                'BEGIN { e = (i * 4096 / 1048576) - r; exit !(i > 0 && e < 0.01 + 0.5 * 4096 / 1048576 && e > -0.01 - 0.5 * 4096 / 1048576 && a > 0 && a <= b && b <= c) }'; then
            want "line $n: figures that do not fit together: \"$line\""
        fi
        n=$((n + 1))
    done
    want_clean_disk plain
    finish
    show "$(step_out plain)"
}

# The delay target holds a request until the timer tick at or after the delay,
# and the kernel's timer wheel adds a tick so as never to fire early: at 250 Hz
# a request waits 4 to 8 ms, then the emulated disk's own time, at most a tick
# on a quiet machine. Each pass's median and its time per request (1/IOPS)
# must lie between the delay and four ticks, and agree within a quarter: a
# figure in the wrong unit, or IOPS over the wrong time, fails.
check_figures() {
    begin "emmc-random: the figures of a disk whose every request waits ${delay_ms} ms"
    local n=2 op line iops p50
    for op in write read; do
        if ! pass_line $n $op; then
            want "line $n: no $op figures: \"$line\""
        else
            iops=${BASH_REMATCH[1]} p50=${BASH_REMATCH[3]}
            awk -v i="$iops" -v p="$p50" -v lo="$delay_ms" \
                'BEGIN { t = i > 0 ? 1000 / i : 1e9
                         exit !(t >= lo && t <= 16.5 && p >= lo && p <= 16.5 && p / t >= 0.75 && t / p >= 0.75) }' ||
                want "line $n: a $op pass of $iops IOPS (1/IOPS $(awk -v i="$iops" 'BEGIN { printf "%.3f", (i > 0 ? 1000 / i : 0) }') ms) with a median of $p50 ms: both should lie between $delay_ms and 16.5 ms and agree within a quarter"
        fi
        n=$((n + 1))
    done
    finish
}

# A fault once the tool has written a given amount: what was done, what the
# injection answered, the system's text for the failure.
fault_check() { # NAME WHAT ANSWER TEXT
    begin "emmc-random: $2: the message, status 1, no file left"
    want_file "$dir/$1.inject" "$(printf '%b' "$3")"$'\n' "the fault's injection"
    want_step "$1" 1 "eMMC performance test: $4"$'\n' "$title"$'\n'
    want_clean_disk "$1"
    finish
}
check_disk_full() {
    fault_check full "the disk filled up while the file is laid out (lab-fill all)" \
        "filled" "No space left on device"
}
check_disk_error() {
    fault_check error "every write failing with EIO (blkdebug) in the random write pass" \
        '{"return": {}}\n{"return": {}}' "Input/output error"
}
