"""What the guest boots with: the initramfs (busybox, the modules, our
init), the device tree (QEMU's own plus chargers and the backlight LED),
the guest key player and frame keeper, and the shared folder with the phone's added files."""
import os
import re
import shlex
import shutil
import subprocess

from vphone import tree

from . import kernel

PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))
EMU = os.path.join(PROJECT, "tools", "emu")  # the guest's programs and scripts

CROSS_CXX = "aarch64-linux-gnu-g++"


GUEST_MARK = "/.ramcheck-emu-guest"  # tools/emu/last_frame.cpp checks for it


def helper(cache, name="guest_helper"):
    """A static arm64 guest program of ours (tools/emu/NAME.cpp, or all the
    .cpp files of the folder tools/emu/NAME/), rebuilt when a source or a
    header of it or the header the guest programs share is newer."""
    folder = os.path.join(EMU, name)
    if os.path.isdir(folder):
        files = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith((".cpp", ".h")))
        srcs = [f for f in files if f.endswith(".cpp")]
    else:
        srcs = files = [os.path.join(EMU, name + ".cpp")]
    out = os.path.join(cache, name)
    newest = max(os.path.getmtime(p) for p in (*files, os.path.join(EMU, "guest_note.h")))
    if not os.path.exists(out) or os.path.getmtime(out) < newest:
        part = f"{out}.part{os.getpid()}"
        subprocess.run([CROSS_CXX, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-o", part, *srcs],
                       check=True)
        os.replace(part, out)
    return out


def initramfs(kdir, busybox, dest):
    """A gzipped newc archive: /init, busybox, and the modules in load
    order (lib/modules/order)."""
    stage = dest + ".d"
    shutil.rmtree(stage, ignore_errors=True)
    for d in ("bin", "lib/modules", "dev", "proc", "sys", "mnt", "tmp"):
        os.makedirs(os.path.join(stage, d))
    shutil.copy(busybox, os.path.join(stage, "bin", "busybox"))
    shutil.copy(os.path.join(EMU, "guest", "init"), os.path.join(stage, "init"))
    os.chmod(os.path.join(stage, "init"), 0o755)
    # The frame keeper starts the program only where this file is: inside
    # the guest, whose restart is the guest's own.
    with open(os.path.join(stage, GUEST_MARK.lstrip("/")), "w") as f:
        f.write("the emulated phone's guest\n")
    names = []
    for i, ko in enumerate(kernel.module_files(kdir)):
        name = f"{i:02d}-{kernel.module_name(ko)}.ko"
        with open(os.path.join(stage, "lib", "modules", name), "wb") as f:
            f.write(kernel.module_bytes(ko))
        names.append(name)
    with open(os.path.join(stage, "lib", "modules", "order"), "w") as f:
        f.write("\n".join(names) + "\n")
    files = subprocess.run(["find", ".", "-mindepth", "1"], cwd=stage, capture_output=True, check=True).stdout
    with open(dest, "wb") as out:
        cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=stage,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        gz = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=out)
        cpio.stdin.write(files)
        cpio.stdin.close()
        if cpio.wait() != 0 or gz.wait() != 0:
            raise SystemExit("emu: cannot build the initramfs")
    shutil.rmtree(stage)
    return dest


# Added to the root of QEMU's tree. PL061 line 3 is the machine's power key;
# lines 0-2 read low, so the active-low USB charger is online, the mains
# one offline, and the LED is an output.
EXTRA_NODES = """
	usb {{
		compatible = "gpio-charger";
		charger-type = "usb-sdp";
		gpios = <{gpio} 0 1>;
	}};

	ac {{
		compatible = "gpio-charger";
		charger-type = "mains";
		gpios = <{gpio} 1 0>;
	}};

	leds {{
		compatible = "gpio-leds";

		lcd-backlight {{
			label = "lcd-backlight";
			gpios = <{gpio} 2 0>;
			default-state = "off";
		}};
	}};
"""


def device_tree(machine_args, dest, power_key=True):
    """QEMU's device tree for exactly these machine options, with the
    chargers and the backlight added (and without the power key node when
    the guest should have no name-matched key device)."""
    dumped = dest + ".qemu"
    args = list(machine_args)
    m = args.index("-M")
    args[m + 1] += f",dumpdtb={dumped}"
    subprocess.run(args, check=True, capture_output=True)
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dumped], capture_output=True, text=True,
                         check=True).stdout
    found = re.search(r"pl061@[0-9a-f]+ \{\s*phandle = <(0x[0-9a-f]+)>", dts)
    if not found:
        raise SystemExit("emu: no PL061 GPIO controller in QEMU's device tree")
    if not power_key:
        dts = re.sub(r"\n\tgpio-keys \{.*?\n\t\};\n", "\n", dts, flags=re.S)
    end = dts.rstrip().rfind("};")
    dts = dts[:end] + EXTRA_NODES.format(gpio=found.group(1)) + dts[end:]
    with open(dest + ".dts", "w") as f:
        f.write(dts)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dest, dest + ".dts"], check=True)
    os.remove(dumped)
    return dest


PROPERTIES = {"ro.boot.serialno": "EMU0000001", "ro.product.model": "Emulated phone",
              "ro.product.cpu.abi": "arm64-v8a", "ro.product.cpu.abilist": "arm64-v8a,armeabi-v7a,armeabi",
              "ro.build.type": "userdebug", "init.svc.thermal-engine": "running",
              "init.svc.thermal-com": "running"}
# The platform's tools the guest's /system/bin gets (tools/fake-android).
PLATFORM_TOOLS = ("getprop", "setprop", "start", "stop", "nohup")


# The list the package manager keeps, and the two that replace it in
# watch mode: one longer, then one shorter (a stale tail would show).
PACKAGES = ["com.example.dialer 10041 0 /data/user/0/com.example.dialer default:targetSdkVersion=33 3003",
            "com.example.camera 10052 0 /data/user/0/com.example.camera default:targetSdkVersion=33 3003,1028",
            "com.example.notes 10063 1 /data/user/0/com.example.notes default:targetSdkVersion=34 none"]


def share(out, cfg):
    """The shared folder: the phone's added files under root/ (bound into
    the guest's /sys, /cache and /data), the programs, the guest scripts and
    the run's settings."""
    sh = os.path.join(out, "share")
    for d in ("bin", "emu", "guest", "requests", "root/cache", "root/data/local/tmp",
              "root/data/fake-android"):
        os.makedirs(os.path.join(sh, d), exist_ok=True)
    t = tree.Tree(sh)
    tree.build_thermal(t)
    for i in range(cfg["smp"]):
        freqs = tree.LITTLE_FREQS if i < 4 else tree.BIG_FREQS
        f = f"/sys/devices/system/cpu/cpu{i}/cpufreq"
        t.write(f"{f}/scaling_available_frequencies", " ".join(map(str, freqs)) + " \n")
        for name, value in (("scaling_min_freq", freqs[0]), ("scaling_max_freq", freqs[-1]),
                            ("cpuinfo_min_freq", freqs[0]), ("cpuinfo_max_freq", freqs[-1]),
                            ("scaling_cur_freq", freqs[-1]), ("cpuinfo_cur_freq", freqs[-1])):
            t.write(f"{f}/{name}", f"{value}\n")
        t.write(f"{f}/scaling_governor", "interactive\n")
    t.write("/sys/module/msm_thermal/parameters/enabled", "Y\n")
    t.write("/sys/module/msm_thermal/core_control/enabled", "1\n")
    t.write("/sys/power/wake_lock", "")
    t.write("/sys/power/wake_unlock", "")
    t.write("/sys/ram/info", f"QEMU virt {cfg['ram_mb']}MB\n")
    root = os.path.join(sh, "root")
    for dirpath, _, names in os.walk(os.path.join(root, "sys")):
        for n in names:
            os.utime(os.path.join(dirpath, n), (tree.BUILD_STAMP, tree.BUILD_STAMP))

    props = dict(PROPERTIES)
    if cfg["booted"]:
        props["sys.boot_completed"] = "1"
    props.update(dict(cfg["props"]))
    with open(os.path.join(root, "data", "fake-android", "properties"), "w") as f:
        f.writelines(f"{k}={v}\n" for k, v in props.items())
    if cfg["cobalt"]:
        os.makedirs(os.path.join(root, "data", "system"), exist_ok=True)
        for suffix, lines in (("", PACKAGES[:2]), (".2", PACKAGES[:3]), (".3", PACKAGES[:1])):
            with open(os.path.join(root, "data", "system", "packages.list" + suffix), "w") as f:
                f.write("".join(p + "\n" for p in lines))

    os.makedirs(os.path.join(sh, "emu", "system-bin"), exist_ok=True)
    for tool in PLATFORM_TOOLS:
        shutil.copy(os.path.join(PROJECT, "tools", "fake-android", tool), os.path.join(sh, "emu", "system-bin", tool))
    shutil.copy(os.path.join(EMU, "guest", "phone.sh"), os.path.join(sh, "emu", "phone.sh"))
    for prog in cfg["binaries"]:
        shutil.copy(prog, os.path.join(sh, "bin", os.path.basename(prog)))
    with open(os.path.join(sh, "config.sh"), "w") as f:
        for key, value in cfg["guest_env"].items():
            f.write(f"{key}={shlex.quote(str(value))}\n")
    with open(os.path.join(sh, "keys.txt"), "w") as f:
        f.write("".join(line + "\n" for line in cfg["guest_script"]))
    # The runs before the run, one shell line each: the argument quoted, so
    # an empty one stays one argument.
    with open(os.path.join(sh, "pre-runs.sh"), "w") as f:
        for n, pre in enumerate(cfg.get("pre_runs", []), 1):
            f.write(f"pre_run {n} {int(pre['fifo_log'])} {shlex.quote(pre['arg'])}\n")
    return sh
