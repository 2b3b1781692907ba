# The emulated phone, run by the guest's init: dresses the real kernel's
# sysfs with the few files it cannot give, starts the key player and the
# program, and hands the end of the run to the host. Settings come from
# /mnt/host/config.sh (written by tools/emu/emu).
H=/mnt/host
. $H/config.sh
R=/kernel/sys

# Which boot of the machine this is: with --restart-boots the guest's
# restart boots it again on the same share, and a later boot comes back as
# a booted phone that starts no program.
boot=$(($(cat $H/guest/boots 2>/dev/null || echo 0) + 1))
echo $boot > $H/guest/boots

# /sys: the kernel's own, with the few files it cannot give added.
$H/bin/guest_helper sysfs $R $H/root/sys /sys || echo "phone: /sys incomplete" > /dev/console
(cd $H/root && find sys -type f) > $H/guest/added-files.txt

# Core control has parked the upper half of the cores, as on a phone at rest.
n=$(grep -c ^processor /proc/cpuinfo)
i=$((n / 2)); [ "$i" -lt 1 ] && i=1
while [ "$i" -lt "$n" ]; do echo 0 > /sys/devices/system/cpu/cpu$i/online; i=$((i + 1)); done
if [ $boot = 1 ]; then
  echo "/sys/devices/system/cpu/online = $(cat /sys/devices/system/cpu/online)" > $H/guest/before-run.txt
  echo "/proc/sys/vm/min_free_kbytes = $(cat /proc/sys/vm/min_free_kbytes)" >> $H/guest/before-run.txt
fi

# The phone's paths: the screen, the partitions (on the share, so they
# outlive a restart), the platform tools and the few a phone's shell has
# that busybox lacks (start, stop, nohup); busybox's su (which its shell
# prefers to any other) needs root's entry to run `su -c COMMAND`.
mkdir -p /dev/graphics /system/bin /data /cache /etc
echo "root:x:0:0:root:/:/system/bin/sh" > /etc/passwd
echo "root:x:0:" > /etc/group
[ -e /dev/fb0 ] && [ "$FB_LINK" = 1 ] && ln -s /dev/fb0 /dev/graphics/fb0
mount --bind $H/root/data /data
# --local-tmp: the guest's own /data/local/tmp, where a FIFO can be made (the
# shared folder refuses special files), of LOCAL_TMP_SIZE where given (a
# full one cannot fill the host's disk); its regular files go to the share
# when the program has ended, so a restart loses them.
# shellcheck disable=SC2086
[ "$LOCAL_TMP" = 1 ] && mount -t tmpfs ${LOCAL_TMP_SIZE:+-o size=$LOCAL_TMP_SIZE} local-tmp /data/local/tmp
if [ "$CACHE" = 1 ]; then mount --bind $H/root/cache /cache; else rmdir /cache; fi
cp $H/emu/system-bin/* /system/bin/ && chmod 755 /system/bin/*
ln -s /bin/busybox /system/bin/sh
# A restarted phone comes back booted.
[ $boot -gt 1 ] && echo sys.boot_completed=1 >> $H/root/data/fake-android/properties
touch /tmp/phone.ready  # the adb daemon waits for it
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

# A request to the host (a screen dump), answered by an acknowledgement.
ask_host() {  # NAME COMMAND
  echo "$2" > $H/requests/.req-$1 && mv $H/requests/.req-$1 $H/requests/req-$1
  i=0; while [ ! -e $H/requests/ack-$1 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
}
kernel_state() {
  for f in /sys/devices/system/cpu/online /sys/class/leds/lcd-backlight/brightness; do
    echo "$f = $(cat $f)"
  done
}
added_sums() { (cd $H/root && find sys -type f | sort | xargs md5sum); }

# --pre-run: the program run to its end before the run, once per line of
# pre-runs.sh, each under the frame keeper (whose note at its exit gives its
# oom_adj) with its console and notes in guest/pre-run-N/: its exit status,
# the property requests it made, the added files before and after it, what
# lies at the log's paths after it, the kernel's files after it; then a
# screen dump the host marks, so the summary can tell whether it drew. A
# FIFO planted at the log's path for it (FIFO 1) is removed after; a run
# that does not end within 30 s is killed (exit status 137).
pre_run() {  # N FIFO ARG
  n=$1; d=$H/guest/pre-run-$1
  mkdir -p $d
  [ "$2" = 1 ] && rm -f $LOG && mkfifo -m 600 $LOG
  shift 2
  req=$H/root/data/fake-android/requests
  seen=$(cat $req 2>/dev/null | wc -l)
  added_sums > $d/files-before
  timeout -s KILL 30 $H/bin/last_frame $H/requests $d/last-frame.log $H/bin/$PROGRAM "$@" > $d/console.txt 2>&1
  echo $? > $d/exit-status
  tail -n +$((seen + 1)) $req > $d/requests 2>/dev/null
  added_sums > $d/files-after
  for f in /cache/ramcheck.log /data/local/tmp/ramcheck.log; do
    [ -e $f ] && echo "$f: $(stat -c %F $f)"
  done > $d/logs
  kernel_state > $d/after.txt
  [ -p $LOG ] && rm -f $LOG
  ask_host pre-run-$n "screendump pre-run $n"
}

# --adb-drop: 2 s after a ramcheck_mode process is first seen, adb goes
# away for SECONDS: the daemon ended and not started again meanwhile
# (daemon), and QEMU's forward removed too (forward), so that the host's
# connections are refused rather than taken and closed.
adb_drop() {  # WHAT SECONDS
  until pidof ramcheck_mode > /dev/null; do sleep 0.2; done
  sleep 2
  [ "$1" = forward ] && ask_host adb-off "forward off"
  touch /tmp/adbd.hold
  kill "$(cat /tmp/adbd.pid)"
  echo "$1 dropped at $(cut -d' ' -f1 /proc/uptime) s" > $H/guest/adb-drop.txt
  sleep "$2"
  [ "$1" = forward ] && ask_host adb-on "forward on"
  rm -f /tmp/adbd.hold
  echo "back at $(cut -d' ' -f1 /proc/uptime) s" >> $H/guest/adb-drop.txt
}
# shellcheck disable=SC2086
[ -n "$ADB_DROP" ] && [ $boot = 1 ] && adb_drop $ADB_DROP &

# --idle, and every later boot: no program; the phone waits (for adb) until
# /tmp/phone.stop appears (then init powers off), the host ends it, or its
# time-out.
if [ "$MODE" = idle ] || [ $boot -gt 1 ]; then
  echo "phone: boot $boot, no program started; waiting at $(cut -d' ' -f1 /proc/uptime) s" > /dev/console
  while [ ! -e /tmp/phone.stop ]; do sleep 1; done
  exit 0
fi

[ "$MODE" = cobalt ] && cobalt_stand_in
[ -s $H/pre-runs.sh ] && . $H/pre-runs.sh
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
if [ "$LOCAL_TMP" = 1 ]; then
  for f in /data/local/tmp/*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    echo "$f: $(stat -c %F "$f")"
    [ -f "$f" ] && [ ! -L "$f" ] && cp "$f" $H/root/data/local/tmp/
  done > $H/guest/local-tmp.txt
fi
# The real kernel's state the program left behind.
kernel_state > $H/guest/after-run.txt
# One last picture of the screen from the host, then power off.
ask_host final "screendump final"
