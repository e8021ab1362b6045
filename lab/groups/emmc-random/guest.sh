# The emmc-random group's guest steps, on a fresh ext4 disk (run --qmp --disk
# 700) whose every request waits 4 ms (--disk-delay 4): corvalith-emmc
# --random; then the disk filling up while the tool lays its file out (the
# random passes themselves only overwrite blocks the layout allocated, so a
# full disk meets the layout); then every write failing with EIO (blkdebug
# put under the disk through QMP) in the middle of the random write pass,
# which comes last: the disk stays broken.
d=/mnt/disk

# The tool's blocks go back the moment it ends, which may come before the
# filler's last look: what counts is that the filler took every free block.
fill_disk() { lab-fill $d all >/dev/null && echo filled; }

disk_step plain 0 - corvalith-emmc --random $d
# 4 MiB into the layout.
disk_step full 4194304 fill_disk corvalith-emmc --random $d
# The layout's 512 MiB and 1 MiB of random writes (256 requests, about 2 s of
# the 10 s pass at 8 ms a request).
disk_step error $((536870912 + 1048576)) break_disk corvalith-emmc --random $d
