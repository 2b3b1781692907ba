#!/usr/bin/env bash
# Dresses the sandbox root as the virtual phone; sandbox.sh runs it inside the
# new namespaces, before the chroot, with ROOT set. PHONE_OUT is the output
# folder (its root/ tree is already bound over /sys, /cache and
# /data/fake-android).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${ROOT:?}" "${PHONE_OUT:?}"
tree=$PHONE_OUT/root

# A phone without a cache partition: nothing at /cache.
if [[ "${PHONE_NO_CACHE:-}" == 1 ]]; then
  rmdir "$ROOT/cache"
fi

# Platform tools: getprop/setprop with the run's property table, and the
# system shell at the path the platform's shell commands use.
bash "$here/../fake-android/install.sh"
cp "$PHONE_OUT/phone/properties" "$ROOT/data/fake-android/properties"
ln -sf /bin/sh "$ROOT/system/bin/sh"

# procfs stand-ins over the namespace's fresh procfs: the program's oom_adj
# (it is pid 1 here), the CPU description, the kernel's memory reserve (the
# machine's own would be the host's), and a meminfo that a device process
# answers.
mkdir -p "$ROOT/.phone"
mount --bind "$tree/proc/1/oom_adj" "$ROOT/proc/1/oom_adj"
mount --bind "$tree/proc/cpuinfo" "$ROOT/proc/cpuinfo"
mount --bind "$tree/proc/sys/vm/min_free_kbytes" "$ROOT/proc/sys/vm/min_free_kbytes"
mkfifo "$ROOT/.phone/meminfo"
mount --bind "$ROOT/.phone/meminfo" "$ROOT/proc/meminfo"

# Key devices: a FIFO per event device, held open by the device process.
mkdir -p "$ROOT/dev/input" "$ROOT/dev/graphics"
for n in $(python3 -c 'import json,sys; print(*json.load(open(sys.argv[1]))["input_events"])' "$PHONE_OUT/phone/devices.json"); do
  mkfifo "$ROOT/dev/input/event$n"
done

python3 "$here/../pylib/vphone/devices.py" "$PHONE_OUT/phone/devices.json" "$ROOT" \
  </dev/null >>"$PHONE_OUT/phone/devices.log" 2>&1 &
for _ in $(seq 100); do
  [[ -e "$ROOT/.phone/ready" ]] && exit 0
  kill -0 $! 2>/dev/null || break
  sleep 0.1
done
echo "phone: the device process did not start (see $PHONE_OUT/phone/devices.log)" >&2
exit 1
