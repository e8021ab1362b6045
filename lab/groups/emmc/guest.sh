# The eMMC group's guest steps, on a fresh ext4 disk (run --disk 700): the
# throughput test, on the disk remounted read-only, with one page too little
# space, and on tmpfs.
d=/mnt/disk
disk_step full 0 - corvalith-emmc $d

mount -o remount,ro $d
step ro corvalith-emmc $d
ls -a $d >$o/ro.ls
mount -o remount,rw $d

lab-fill $d $((603979776 - 4096)) >$o/short.fill
step short corvalith-emmc $d
ls -a $d >$o/short.ls
rm -f $d/.lab-filler

mkdir -p /mnt/tmpfs
mount -t tmpfs -o size=700m tmpfs /mnt/tmpfs
lab-fill /mnt/tmpfs >$o/tmpfs.avail
step tmpfs corvalith-emmc /mnt/tmpfs
ls -a /mnt/tmpfs >$o/tmpfs.ls
