"""The fake phone's files: the sysfs tree, the properties, /cache and the
procfs stand-ins, built in the output folder on the host before the run.

The run binds these folders over the sandbox's own /sys, /cache and
/data/fake-android, so whatever the program writes stays in the output folder
after the namespace is gone. Every file starts with an old fixed time stamp;
a file the program wrote afterwards shows a newer one.
"""
import json
import os

# Files the simulator inside the namespace keeps up to date (sensors, clocks,
# the online list the kernel would recompute); not the program's writes.
SIMULATED_NAMES = ("temp", "scaling_cur_freq", "cpuinfo_cur_freq")

# 2015-05-20, the banner's date: any later stamp means "written in the run".
BUILD_STAMP = 1432080000

ZONE_COUNT = 16
LITTLE_FREQS = [300000, 422400, 652800, 729600, 883200, 960000, 1036800, 1190400]
BIG_FREQS = [300000, 633600, 864000, 1248000, 1478400, 1728000, 1958400]

# (event number, kernel device name, platform device dir); the program
# looks for event0 to event9 whose name holds a known key device name.
INPUT_DEVICES = [
    (0, "qpnp_pon", "soc/qpnp-power-on"),
    (1, "synaptics_dsx", "soc/i2c-5/5-0020"),  # touch panel: not a key device
    (2, "gpio-keys", "soc/gpio_keys"),
]
# Which device reports which key, as on a phone of this family.
KEY_DEVICE = {"power": 0, "vol-up": 2, "vol-down": 2}


def slot_mb_for(cores):
    """Slot size the program picks for a core count (it caps cores at 8)."""
    cores = max(1, min(cores, 8))
    return 28 if cores <= 6 else (cores + 1) * 4


MIN_FREE_KB = 22528


def default_free_mb(cores):
    """Room for two slots above the program's 128 MB safety margin."""
    return 128 + 2 * slot_mb_for(cores)


def thermal_zones():
    """Zone index -> (type, ambient degrees, degrees added per loaded core,
    millidegree unit). Zones 13 to 15 are absent, as on many boards."""
    zones = {}
    for i in range(9):  # the tsens sensors report whole degrees
        zones[i] = (f"tsens_tz_sensor{i}", 31 + (i % 5), 3.0 + (i % 3), False)
    zones[9] = ("pm8994_tz", 33, 1.0, True)
    zones[10] = ("msm_therm", 30, 2.0, True)
    zones[11] = ("battery", 29, 0.5, True)
    zones[12] = ("pa_therm0", 28, 1.5, True)
    return zones


def online_list(flags):
    """The kernel's range list ("0-3,5") of the cores whose flag is set."""
    ranges, start = [], None
    for i, on in enumerate(flags + [False]):
        if on and start is None:
            start = i
        elif not on and start is not None:
            ranges.append(f"{start}" if start == i - 1 else f"{start}-{i - 1}")
            start = None
    return ",".join(ranges)


class Tree:
    def __init__(self, out):
        self.out = out
        self.files = {}  # path inside the phone -> initial text
        self.simulated = []

    def host(self, path):
        return os.path.join(self.out, "root", path.lstrip("/"))

    def write(self, path, text, simulated=False):
        p = self.host(path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        # Keyed by the real file: the class directories are links.
        real = "/" + os.path.relpath(os.path.realpath(p), os.path.realpath(self.host("/")))
        self.files[real] = text
        if simulated:
            self.simulated.append(real)

    def link(self, path, target):
        p = self.host(path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        os.symlink(target, p)

    def mkdir(self, path):
        os.makedirs(self.host(path), exist_ok=True)


def build_power(t, cfg):
    base = "/sys/devices/soc/qpnp-charger/power_supply"
    supplies = {
        "battery": {"type": "Battery", "present": "1", "status": cfg["battery_status"],
                    "capacity": str(cfg["battery_capacity"]), "temp": str(cfg["battery_temp"]),
                    "voltage_now": str(cfg["battery_voltage"]), "health": "Good",
                    "technology": "Li-ion"},
        "usb": {"type": "USB", "online": "1" if cfg["charger"] == "usb" else "0",
                "present": "1" if cfg["charger"] == "usb" else "0"},
        "ac": {"type": "Mains", "online": "1" if cfg["charger"] == "ac" else "0"},
        "bms": {"type": "BMS", "capacity": str(cfg["battery_capacity"])},  # not a supply it uses
    }
    for name, attrs in supplies.items():
        for attr, value in attrs.items():
            t.write(f"{base}/{name}/{attr}", value + "\n")
        t.link(f"/sys/class/power_supply/{name}", f"../../devices/soc/qpnp-charger/power_supply/{name}")


def build_thermal(t):
    for i, (kind, ambient, _, milli) in thermal_zones().items():
        zone = f"/sys/devices/virtual/thermal/thermal_zone{i}"
        t.write(f"{zone}/type", kind + "\n")
        t.write(f"{zone}/temp", f"{ambient * 1000 if milli else ambient}\n", simulated=True)
        t.link(f"/sys/class/thermal/thermal_zone{i}", f"../../devices/virtual/thermal/thermal_zone{i}")


def build_cpus(t, cores):
    cpu = "/sys/devices/system/cpu"
    every = f"0-{cores - 1}" if cores > 1 else "0"
    t.write(f"{cpu}/present", every + "\n")
    t.write(f"{cpu}/possible", every + "\n")
    # Core control has parked the upper half of the cores, as on a phone at rest.
    online = [i < max(1, cores // 2) for i in range(cores)]
    t.write(f"{cpu}/online", online_list(online) + "\n", simulated=True)
    for i in range(cores):
        d = f"{cpu}/cpu{i}"
        if i > 0:  # the boot core cannot be taken offline
            t.write(f"{d}/online", ("1" if online[i] else "0") + "\n")
        freqs = LITTLE_FREQS if i < 4 else BIG_FREQS
        f = f"{d}/cpufreq"
        t.write(f"{f}/scaling_available_frequencies", " ".join(map(str, freqs)) + " \n")
        t.write(f"{f}/scaling_min_freq", f"{freqs[0]}\n")
        t.write(f"{f}/scaling_max_freq", f"{freqs[-1]}\n")
        t.write(f"{f}/cpuinfo_min_freq", f"{freqs[0]}\n")
        t.write(f"{f}/cpuinfo_max_freq", f"{freqs[-1]}\n")
        t.write(f"{f}/scaling_cur_freq", f"{freqs[2]}\n", simulated=True)
        t.write(f"{f}/cpuinfo_cur_freq", f"{freqs[2]}\n", simulated=True)
        t.write(f"{f}/scaling_governor", "interactive\n")


def build_inputs(t):
    for n, name, dev in INPUT_DEVICES:
        d = f"/sys/devices/{dev}/input/input{n}"
        t.write(f"{d}/name", name + "\n")
        t.write(f"{d}/event{n}/dev", f"13:{64 + n}\n")
        t.link(f"/sys/class/input/input{n}", f"../../devices/{dev}/input/input{n}")
        t.link(f"/sys/class/input/event{n}", f"../../devices/{dev}/input/input{n}/event{n}")


def build_platform(t):
    # Values start as short as what the program writes: the fake files are
    # plain files, so a short write over a longer value would leave a tail.
    t.write("/sys/module/msm_thermal/parameters/enabled", "Y\n")
    t.write("/sys/module/msm_thermal/core_control/enabled", "1\n")
    t.write("/sys/class/leds/lcd-backlight/brightness", "0\n")
    t.write("/sys/class/leds/lcd-backlight/max_brightness", "255\n")
    t.write("/sys/power/wake_lock", "")
    t.write("/sys/power/wake_unlock", "")
    t.write("/sys/ram/info", "LPDDR3 2GB 933MHz\n")  # short: messages keep 30 characters


def cpuinfo(cores):
    lines = []
    for i in range(cores):
        lines += [f"processor\t: {i}", "BogoMIPS\t: 38.40",
                  "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32",
                  "CPU implementer\t: 0x41", f"CPU part\t: {'0xd03' if i < 4 else '0xd07'}", ""]
    lines.append("Hardware\t: Virtual phone")
    return "\n".join(lines) + "\n"


def build(out, cfg):
    """Builds the whole fake phone under OUT; returns the manifest the
    summary compares against after the run."""
    t = Tree(out)
    for d in ("/cache", "/data/fake-android", "/data/local/tmp", "/proc/1"):
        t.mkdir(d)
    build_power(t, cfg)
    build_thermal(t)
    build_cpus(t, cfg["cores"])
    build_inputs(t)
    build_platform(t)
    for path, value in cfg["sys_overrides"]:
        t.write(path, value)
    # procfs stand-ins, bound over the namespace's own procfs files.
    t.write("/proc/1/oom_adj", "0\n")
    t.write("/proc/cpuinfo", cpuinfo(cfg["cores"]))
    # The kernel's reserve, as a 4 KiB-page arm64 kernel keeps it: small
    # enough that the program's margin is its 128 MB floor.
    t.write("/proc/sys/vm/min_free_kbytes", f"{MIN_FREE_KB}\n")

    props = {"ro.boot.serialno": cfg["serial"], "ro.product.model": "Virtual phone",
             "ro.build.type": "userdebug", "init.svc.thermal-engine": "running",
             "init.svc.thermal-com": "running"}
    if cfg["booted"]:
        props["sys.boot_completed"] = "1"
    props.update(dict(cfg["props"]))
    phone = os.path.join(out, "phone")
    os.makedirs(phone, exist_ok=True)
    with open(os.path.join(phone, "properties"), "w") as f:
        f.writelines(f"{k}={v}\n" for k, v in props.items())

    root = os.path.join(out, "root")
    for dirpath, _, names in os.walk(root):
        for n in names:
            os.utime(os.path.join(dirpath, n), (BUILD_STAMP, BUILD_STAMP), follow_symlinks=False)
    manifest = {"files": t.files, "simulated": t.simulated}
    with open(os.path.join(phone, "initial.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
    return manifest
