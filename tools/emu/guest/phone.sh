# The emulated phone, run by the guest's init: dresses the real kernel's
# sysfs with the few files it cannot give, starts the key player and the
# program, and hands the end of the run to the host. Settings come from
# /mnt/host/config.sh (written by tools/emu/emu).
H=/mnt/host
. $H/config.sh
R=/kernel/sys

# /sys: the kernel's own, with the few files it cannot give added.
$H/bin/guest_helper sysfs $R $H/root/sys /sys || echo "phone: /sys incomplete" > /dev/console
(cd $H/root && find sys -type f) > $H/guest/added-files.txt

# Core control has parked the upper half of the cores, as on a phone at rest.
n=$(grep -c ^processor /proc/cpuinfo)
i=$((n / 2)); [ "$i" -lt 1 ] && i=1
while [ "$i" -lt "$n" ]; do echo 0 > /sys/devices/system/cpu/cpu$i/online; i=$((i + 1)); done
echo "/sys/devices/system/cpu/online = $(cat /sys/devices/system/cpu/online)" > $H/guest/before-run.txt
echo "/proc/sys/vm/min_free_kbytes = $(cat /proc/sys/vm/min_free_kbytes)" >> $H/guest/before-run.txt

# The phone's paths: the screen, the partitions (on the share, so they
# outlive a restart), the platform tools.
mkdir -p /dev/graphics /system/bin /data /cache
[ -e /dev/fb0 ] && [ "$FB_LINK" = 1 ] && ln -s /dev/fb0 /dev/graphics/fb0
mount --bind $H/root/data /data
if [ "$CACHE" = 1 ]; then mount --bind $H/root/cache /cache; else rmdir /cache; fi
cp $H/emu/getprop $H/emu/setprop /system/bin/ && chmod 755 /system/bin/getprop /system/bin/setprop
ln -s /bin/busybox /system/bin/sh
ls -l /dev/fb0 /dev/dri /dev/input /sys/class/input/ /sys/class/power_supply/ /sys/class/leds/ \
  > $H/guest/devices.txt 2>&1
cat /proc/iomem > $H/guest/iomem.txt

# Other input devices first (--extra-input), so they come ahead of the key
# device in event-number order.
if [ -n "$EXTRA_INPUTS" ]; then
  $H/bin/guest_helper inputs "$EXTRA_INPUTS" $H/guest/keys.log || echo "phone: extra input devices missing" > /dev/console
fi
if [ -n "$KEY_NAME" ]; then
  $H/bin/guest_helper keys "$KEY_NAME" $H/keys.txt $H/console.txt $H/requests /tmp/program.pid $H/guest/keys.log
fi
# cobalt's kernel filesystem is not in this kernel: its control file is a
# plain file on a tmpfs at /proc/fs, which the stand-in empties after taking
# each copy, so every copy is the whole new content as the kernel's file
# takes each write as one unit; every copy is also kept, numbered, on the
# share. (A write of these short lists fills its page before the file shows
# the new size, so a copy is never taken in part.) The list lives on a tmpfs
# so that its replacement is seen by inotify as on a phone.
take_copy() {
  [ -s /proc/fs/wrenfs/packages ] || return 0
  n=$(($(cat /tmp/copies) + 1))
  cp /proc/fs/wrenfs/packages /tmp/control.new
  truncate -s 0 /proc/fs/wrenfs/packages
  echo $n > /tmp/copies
  cp /tmp/control.new $H/root/proc/fs/wrenfs/copy-$n
  mv /tmp/control.new $H/root/proc/fs/wrenfs/packages
}
cobalt_stand_in() {
  mount -t tmpfs procfs-stand-in /proc/fs && mkdir -p /proc/fs/wrenfs /data/system
  mount -t tmpfs data-system /data/system
  cp $H/root/data/system/packages.list /data/system/packages.list
  : > /proc/fs/wrenfs/packages
  mkdir -p $H/root/proc/fs/wrenfs
  echo 0 > /tmp/copies
  (while [ ! -e /tmp/stand-in.stop ]; do take_copy; sleep 0.05; done) &
  stand_in=$!
}
# cobalt -w: after its first copy, the list is replaced twice, as the
# package manager does (a new file renamed over the old one).
wait_copies() {
  i=0; while [ ! -e $H/root/proc/fs/wrenfs/copy-$1 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
}
replace_list() {
  cp $H/root/data/system/packages.list.$1 /data/system/packages.list.new
  mv /data/system/packages.list.new /data/system/packages.list
}

# The lowest MemFree and MemAvailable (kB) while the program runs, sampled
# every second: a full pool must leave the kernel its reserve.
memory_low() {
  while kill -0 "$1" 2>/dev/null; do
    awk '/^MemFree:/ { f = $2 } /^MemAvailable:/ { a = $2 } END { print f, a }' /proc/meminfo
    sleep 1
  done | awk 'NR == 1 || $1 < f { f = $1 } NR == 1 || $2 < a { a = $2 } END { if (NR) print f, a }' \
    > $H/guest/memory-low.txt
}

[ "$MODE" = cobalt ] && cobalt_stand_in
echo "phone: starting $PROGRAM $ARGS at $(cut -d' ' -f1 /proc/uptime) s" > /dev/console
echo "$(cut -d' ' -f1 /proc/uptime)" > $H/guest/program-start
# ramcheck_mode runs under the frame keeper (tools/emu/last_frame.cpp; the
# same pid): a screen dump just before its display goes dark.
keeper=""
[ "$MODE" = ramcheck ] && keeper="$H/bin/last_frame $H/requests $H/guest/last-frame.log"
# shellcheck disable=SC2086
$keeper $H/bin/$PROGRAM $ARGS > $H/console.txt 2>&1 &
pid=$!
echo $pid > /tmp/program.pid
memory_low $pid &
sampler=$!
if [ "$MODE" = cobalt ] && [ "${ARGS#-w}" != "$ARGS" ]; then
  wait_copies 1; replace_list 2; wait_copies 2; replace_list 3; wait_copies 3
  kill $pid
fi
wait $pid
status=$?
wait $sampler
if [ "$MODE" = cobalt ]; then
  touch /tmp/stand-in.stop; wait "$stand_in"; take_copy
  dmesg > $H/guest/kernel-log.txt
fi
echo "$status $(cut -d' ' -f1 /proc/uptime)" > $H/guest/exit-status
echo "phone: $PROGRAM ended with status $status" > /dev/console
# The real kernel's state the program left behind.
for f in /sys/devices/system/cpu/online /sys/class/leds/lcd-backlight/brightness; do
  echo "$f = $(cat $f)"
done > $H/guest/after-run.txt
# One last picture of the screen from the host, then power off.
echo "screendump final" > $H/requests/.req-final && mv $H/requests/.req-final $H/requests/req-final
i=0; while [ ! -e $H/requests/ack-final ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
