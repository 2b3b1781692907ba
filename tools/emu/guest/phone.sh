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

if [ -n "$KEY_NAME" ]; then
  $H/bin/guest_helper keys "$KEY_NAME" $H/keys.txt $H/console.txt $H/requests /tmp/program.pid $H/guest/keys.log
fi
echo "phone: starting $PROGRAM $ARGS at $(cut -d' ' -f1 /proc/uptime) s" > /dev/console
echo "$(cut -d' ' -f1 /proc/uptime)" > $H/guest/program-start
# shellcheck disable=SC2086
$H/bin/$PROGRAM $ARGS > $H/console.txt 2>&1 &
echo $! > /tmp/program.pid
wait $!
status=$?
echo "$status $(cut -d' ' -f1 /proc/uptime)" > $H/guest/exit-status
echo "phone: $PROGRAM ended with status $status" > /dev/console
# The real kernel's state the program left behind.
for f in /sys/devices/system/cpu/online /sys/class/leds/lcd-backlight/brightness; do
  echo "$f = $(cat $f)"
done > $H/guest/after-run.txt
# One last picture of the screen from the host, then power off.
echo "screendump final" > $H/requests/.req-final && mv $H/requests/.req-final $H/requests/req-final
i=0; while [ ! -e $H/requests/ack-final ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
