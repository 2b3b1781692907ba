"""The guest's software from Debian's arm64 archive: a kernel (never
installed, only unpacked) and busybox, cached under build/emu/. The host
packages QEMU and cpio are installed when missing."""
import glob
import lzma
import os
import re
import shutil
import subprocess

HOST_PACKAGES = ["qemu-system-arm", "cpio", "device-tree-compiler", "g++-aarch64-linux-gnu", "gzip"]

# Page size -> the meta package whose dependency names today's kernel, and
# the CPU to emulate. The 16 KiB flavour's meta package carries its series
# in its name, so it is looked up by pattern. The Cortex-A53 boots fastest
# but has no 16 KiB translation granule; the A76 has, and like the A53 it
# runs 32-bit user code.
FLAVOURS = {
    "4k": {"meta": "linux-image-arm64", "pattern": None, "cpu": "cortex-a53"},
    "16k": {"meta": None, "pattern": r"^linux-image-[0-9.]+-arm64-16k$", "cpu": "cortex-a76"},
}

# Modules the phone needs, loaded in this order after their dependencies.
MODULES = ["virtio_pci", "virtio-gpu", "9pnet_virtio", "9p", "evdev", "uinput", "gpio_keys",
           "gpio-charger", "leds-gpio", "virtio_net"]


def log(text):
    print(f"emu: {text}", flush=True)


def root_cmd(cmd):
    return cmd if os.geteuid() == 0 else ["sudo", *cmd]


def apt(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(root_cmd(["apt-get", *args]), check=True, env=env)


def installed(pkg):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg], capture_output=True, text=True)
    return "install ok installed" in r.stdout


def ensure_host_packages():
    missing = [p for p in HOST_PACKAGES if not installed(p)]
    arm64 = "arm64" in subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True,
                                      text=True).stdout.split()
    if not arm64:
        log("adding the arm64 architecture")
        subprocess.run(root_cmd(["dpkg", "--add-architecture", "arm64"]), check=True)
    if missing or not arm64:
        apt("update", "-qq")
    if missing:
        log(f"installing {' '.join(missing)}")
        apt("install", "-y", "-qq", "--no-install-recommends", *missing)


def resolve(flavour):
    """The versioned kernel package that the flavour's meta package names."""
    f = FLAVOURS[flavour]
    meta = f["meta"]
    if meta is None:
        names = subprocess.run(["apt-cache", "search", "--names-only", f["pattern"]], capture_output=True,
                               text=True, check=True).stdout.split("\n")
        metas = sorted((line.split(" ")[0] for line in names if line.strip()),
                       key=lambda n: [int(x) for x in re.findall(r"\d+", n)])
        if not metas:
            raise SystemExit(f"emu: no {flavour} kernel meta package in the apt lists")
        meta = metas[-1]
    deps = subprocess.run(["apt-cache", "depends", f"{meta}:arm64"], capture_output=True, text=True,
                          check=True).stdout
    for line in deps.split("\n"):
        m = re.match(r"\s*Depends:\s*(linux-image-\S+?)(:arm64)?$", line)
        if m:
            return m.group(1)
    raise SystemExit(f"emu: {meta} names no kernel package")


def download(pkg, where):
    os.makedirs(where, exist_ok=True)
    opts = ["-o", "APT::Sandbox::User=root"] if os.geteuid() == 0 else []
    subprocess.run(["apt-get", "download", "-qq", *opts, f"{pkg}:arm64"], cwd=where, check=True)
    debs = glob.glob(os.path.join(where, f"{pkg.replace('+', '?')}_*_arm64.deb"))
    if not debs:
        raise SystemExit(f"emu: apt-get download left no {pkg} package")
    return debs[0]


def unpack(deb, dest, members):
    """Unpacks into a folder of this process's own and renames it into
    place, so runs started together never see a half-unpacked cache; the
    loser of such a race drops its copy."""
    tmp = f"{dest}.part{os.getpid()}"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", tmp, "--wildcards", *members], stdin=tar.stdout, check=True)
    if tar.wait() != 0:
        raise SystemExit(f"emu: cannot unpack {deb}")
    try:
        os.rename(tmp, dest)
    except OSError:
        if not os.path.isdir(dest):
            raise
        shutil.rmtree(tmp)


def kernel(cache, flavour):
    """Folder holding vmlinuz, config and lib/modules of today's kernel of
    the flavour, fetched and unpacked once."""
    pkg = resolve(flavour)
    dest = os.path.join(cache, "kernels", pkg)
    if not os.path.isdir(dest):
        log(f"fetching {pkg}")
        debs = os.path.join(cache, "debs", str(os.getpid()))
        deb = download(pkg, debs)
        unpack(deb, dest, ["./boot/vmlinuz-*", "./boot/config-*", "./lib/modules/*"])
        shutil.rmtree(debs)
    return dest


def busybox(cache):
    path = os.path.join(cache, "busybox")
    if not os.path.exists(path):
        log("fetching busybox-static:arm64")
        debs = os.path.join(cache, "debs", str(os.getpid()))
        deb = download("busybox-static", debs)
        unpack(deb, f"{debs}/busybox.d", ["./bin/busybox"])
        os.replace(f"{debs}/busybox.d/bin/busybox", path)
        shutil.rmtree(debs)
    return path


def module_name(path):
    """The module's name: its file name without .ko and a compression suffix."""
    return os.path.basename(path).split(".ko")[0]


def module_bytes(path):
    """The module's ELF image; the newer kernels ship them xz-compressed,
    which busybox's insmod does not read."""
    with open(path, "rb") as f:
        data = f.read()
    return lzma.decompress(data) if path.endswith(".xz") else data


def module_files(kdir):
    """Module name -> path of the .ko under lib/modules/VERSION, and the
    load order of MODULES with their dependencies first."""
    moddir = glob.glob(os.path.join(kdir, "lib", "modules", "*"))[0]
    paths = {}
    for ko in glob.glob(os.path.join(moddir, "kernel", "**", "*.ko*"), recursive=True):
        paths[module_name(ko).replace("-", "_")] = ko
    builtin = set()
    with open(os.path.join(moddir, "modules.builtin")) as f:
        builtin = {module_name(line.strip()).replace("-", "_") for line in f}
    order = []

    def depends(ko):
        m = re.search(rb"\0depends=([^\0]*)\0", b"\0" + module_bytes(ko))
        return [d for d in m.group(1).decode().split(",") if d] if m else []

    def visit(name):
        name = name.replace("-", "_")
        if name in builtin:
            return
        if name not in paths:
            raise SystemExit(f"emu: the kernel has no module {name}")
        if paths[name] in order:
            return
        for dep in depends(paths[name]):
            visit(dep)
        order.append(paths[name])

    for name in MODULES:
        visit(name)
    return order


def vmlinuz(kdir):
    return glob.glob(os.path.join(kdir, "boot", "vmlinuz-*"))[0]


def page_size(kdir):
    config = glob.glob(os.path.join(kdir, "boot", "config-*"))[0]
    with open(config) as f:
        text = f.read()
    for size in (4, 16, 64):
        if f"CONFIG_ARM64_{size}K_PAGES=y" in text:
            return size * 1024
    return 4096
