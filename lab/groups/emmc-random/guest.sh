# The emmc-random group's guest steps, on a fresh ext4 disk (run --qmp --disk
# 700) whose every request waits 4 ms (--disk-delay 4): corvalith-emmc --random; then the disk filling up while the tool lays
# its file out (the random passes themselves only overwrite blocks the layout
# allocated, so a full disk meets the layout); then every write failing with
# EIO (blkdebug put under the disk through QMP) in the middle of the random
# write pass, which comes last: the disk stays broken.
d=/mnt/disk

# written BYTES: the tool ($pid) has written that much, or has ended.
written() {
    w=$(sed -n 's/^wchar: //p' /proc/$pid/io 2>/dev/null) || return 0
    [ -z "$w" ] || [ "$w" -ge "$1" ]
}
# run NAME BYTES INJECTION...: a random run that gets the injection once it
# has written BYTES; without an injection, a plain run.
run() {
    name=$1 bytes=$2
    shift 2
    lab-fill $d >$o/$name.before
    corvalith-emmc --random $d >$o/$name.out 2>$o/$name.err &
    pid=$!
    if [ $# -gt 0 ]; then
        wait_until 300 written "$bytes"
        "$@" >$o/$name.inject 2>&1
    fi
    wait $pid; echo $? >$o/$name.status
    ls -a $d >$o/$name.ls
    rm -f $d/.lab-filler
    sync
    lab-fill $d >$o/$name.after
}

run plain 0
# 4 MiB into the layout.
# The tool's blocks go back the moment it ends, which may come before the
# filler's last look: what counts is that the filler took every free block.
run full 4194304 sh -c "lab-fill $d all >/dev/null && echo filled"
# The layout's 512 MiB and 1 MiB of random writes (256 requests, about 2 s of
# the 10 s pass at 8 ms a request).
run error $((536870912 + 1048576)) lab-qmp \
    '{"execute":"blockdev-add","arguments":{"driver":"blkdebug","node-name":"dbg","image":"f0","inject-error":[{"event":"write_aio","iotype":"write","errno":5}]}}' \
    '{"execute":"blockdev-reopen","arguments":{"options":[{"driver":"raw","node-name":"disk0","file":"dbg"}]}}'
