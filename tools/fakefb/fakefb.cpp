// A framebuffer device for a machine without one, loaded into the RAM tester
// (LD_PRELOAD, or linked into a test) in the sandbox only. It answers the
// open of "/dev/graphics/fb0" with a file of framebuffer memory in
// $FAKEFB_DIR, the screen-information ioctls, blanking and panning with a
// panel of the size and depth the environment asks for, and writes every
// presented frame to a frame file. "/dev/tty0" is answered with /dev/null so
// the console of the machine is never touched. The virtual phone's key
// devices are FIFOs under /dev/input; fstat presents them as the character
// devices they stand for (the program passes over anything else there).
// Every other call goes to the C library.
//
// Environment, read at each open of the device:
//   FAKEFB_DIR          directory for the files below; unset: no device
//   FAKEFB_WIDTH        xres, default 720
//   FAKEFB_HEIGHT       yres, default 1280
//   FAKEFB_BPP          bits per pixel, default 32
//   FAKEFB_LINE_LENGTH  bytes per line, default WIDTH * BPP / 8
//   FAKEFB_SMEM_LEN     bytes of memory, default two screens
//   FAKEFB_YOFFSET      yoffset reported at open, default 0
//   FAKEFB_FAIL         open | fscreeninfo | vscreeninfo | mmap: that step fails
//   FAKEFB_RECORD       all | none (default) | every:N (frames 1, 1+N, ...) |
//                       N,M,...: frames also kept as frame-NNNNNN.frame
// Files in FAKEFB_DIR:
//   fb0.mem       the framebuffer memory, mapped by the program
//   latest.frame  the last presented frame (replaced atomically)
//   state         "frames N", "yoffset", "yres_virtual", "blank", "console"
//                 and "open" lines (replaced atomically after every change)
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame_file.h"

namespace {

constexpr const char FB_PATH[] = "/dev/graphics/fb0";
constexpr const char CONSOLE_PATH[] = "/dev/tty0";

using open_fn = int (*)(const char*, int, ...);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using mmap_fn = void* (*)(void*, size_t, int, int, int, off_t);

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

close_fn real_close() {
  static close_fn fn = next_symbol<close_fn>("close");
  return fn;
}
open_fn real_open() {
  static open_fn fn = next_symbol<open_fn>("open");
  return fn;
}

struct Device {
  int fd = -1;       // the program's descriptor of fb0
  int console = -1;  // the program's descriptor of tty0
  int mem = -1;      // our own descriptor of fb0.mem, for reading frames
  char dir[512] = {};
  fb_fix_screeninfo fix = {};
  fb_var_screeninfo var = {};
  char fail[32] = {};
  char record[256] = {};
  unsigned frames = 0;
  int blank = FB_BLANK_POWERDOWN;
  int console_mode = KD_TEXT;
};

Device dev;
// Recursive: the program's interruption handler closes its log descriptor,
// and when the signal lands on the main thread inside a frame ioctl, that
// close comes back here on the thread that already holds the lock.
pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
uint8_t copy_buf[1 << 18];

unsigned long env_number(const char* name, unsigned long fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  return strtoul(v, nullptr, 0);
}

void env_text(const char* name, char* out, size_t size) {
  const char* v = getenv(name);
  snprintf(out, size, "%s", v ? v : "");
}

bool failing(const char* step) { return strcmp(dev.fail, step) == 0; }

void dir_path(char* out, size_t size, const char* name) { snprintf(out, size, "%s/%s", dev.dir, name); }

bool write_all(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Readers never see a half-written file: write a temporary, then rename.
void replace_file(const char* name, const char* text) {
  if (!dev.dir[0]) return;
  char tmp[600], path[600];
  dir_path(tmp, sizeof tmp, ".state.tmp");
  dir_path(path, sizeof path, name);
  int fd = real_open()(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, text, strlen(text));
  real_close()(fd);
  rename(tmp, path);
}

void write_state() {
  char text[256];
  snprintf(text, sizeof text, "frames %u\nyoffset %u\nyres_virtual %u\nblank %d\nconsole %s\nopen %d\n", dev.frames,
           dev.var.yoffset, dev.var.yres_virtual, dev.blank, dev.console_mode == KD_GRAPHICS ? "graphics" : "text",
           dev.fd >= 0 ? 1 : 0);
  replace_file("state", text);
}

bool frame_chosen(unsigned frame) {
  if (strcmp(dev.record, "all") == 0) return true;
  if (strncmp(dev.record, "every:", 6) == 0) {
    unsigned long n = strtoul(dev.record + 6, nullptr, 10);
    return n > 0 && (frame - 1) % n == 0;
  }
  for (const char* p = dev.record; *p;) {
    char* end;
    unsigned long n = strtoul(p, &end, 10);
    if (end == p) return false;
    if (n == frame) return true;
    p = *end == ',' ? end + 1 : end;
  }
  return false;
}

// The screen now shown: yres lines from yoffset, as the panel scans it out.
void record_frame() {
  ++dev.frames;
  char tmp[600], latest[600];
  dir_path(tmp, sizeof tmp, ".frame.tmp");
  dir_path(latest, sizeof latest, "latest.frame");
  int fd = real_open()(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  fakefb::FrameHeader h = {};
  memcpy(h.magic, fakefb::FRAME_MAGIC, sizeof h.magic);
  h.frame = dev.frames;
  h.xres = dev.var.xres;
  h.yres = dev.var.yres;
  h.bits_per_pixel = dev.var.bits_per_pixel;
  h.line_length = dev.fix.line_length;
  h.yoffset = dev.var.yoffset;
  bool ok = write_all(fd, &h, sizeof h);
  off_t at = static_cast<off_t>(dev.var.yoffset) * dev.fix.line_length;
  size_t left = static_cast<size_t>(dev.var.yres) * dev.fix.line_length;
  while (ok && left > 0) {
    size_t chunk = left < sizeof copy_buf ? left : sizeof copy_buf;
    ssize_t n = pread(dev.mem, copy_buf, chunk, at);
    if (n <= 0) break;
    ok = write_all(fd, copy_buf, static_cast<size_t>(n));
    at += n;
    left -= static_cast<size_t>(n);
  }
  real_close()(fd);
  if (frame_chosen(dev.frames)) {
    char numbered[600], name[32];
    snprintf(name, sizeof name, "frame-%06u.frame", dev.frames);
    dir_path(numbered, sizeof numbered, name);
    unlink(numbered);
    link(tmp, numbered);
  }
  rename(tmp, latest);
}

// A panel as the environment describes it, with memory in a fresh file.
int open_device(int flags) {
  env_text("FAKEFB_DIR", dev.dir, sizeof dev.dir);
  env_text("FAKEFB_FAIL", dev.fail, sizeof dev.fail);
  env_text("FAKEFB_RECORD", dev.record, sizeof dev.record);
  if (!dev.dir[0] || failing("open")) {
    errno = ENOENT;
    return -1;
  }
  if (dev.fd >= 0) {
    errno = EBUSY;
    return -1;
  }
  auto xres = static_cast<uint32_t>(env_number("FAKEFB_WIDTH", 720));
  auto yres = static_cast<uint32_t>(env_number("FAKEFB_HEIGHT", 1280));
  auto bpp = static_cast<uint32_t>(env_number("FAKEFB_BPP", 32));
  auto line_length = static_cast<uint32_t>(env_number("FAKEFB_LINE_LENGTH", xres * bpp / 8));
  auto smem_len = static_cast<uint32_t>(env_number("FAKEFB_SMEM_LEN", 2ul * yres * line_length));

  dev.fix = {};
  snprintf(dev.fix.id, sizeof dev.fix.id, "fakefb");
  dev.fix.smem_len = smem_len;
  dev.fix.type = FB_TYPE_PACKED_PIXELS;
  dev.fix.visual = FB_VISUAL_TRUECOLOR;
  dev.fix.line_length = line_length;
  dev.var = {};
  dev.var.xres = dev.var.xres_virtual = xres;
  dev.var.yres = yres;
  dev.var.yres_virtual = line_length ? smem_len / line_length : 0;
  dev.var.yoffset = static_cast<uint32_t>(env_number("FAKEFB_YOFFSET", 0));
  dev.var.bits_per_pixel = bpp;
  if (bpp == 16) {
    dev.var.red = {11, 5, 0};
    dev.var.green = {5, 6, 0};
    dev.var.blue = {0, 5, 0};
  } else {
    dev.var.red = {16, 8, 0};
    dev.var.green = {8, 8, 0};
    dev.var.blue = {0, 8, 0};
    dev.var.transp = {24, 8, 0};
  }
  dev.frames = 0;
  dev.blank = FB_BLANK_POWERDOWN;

  mkdir(dev.dir, 0755);
  char mem_path[600];
  dir_path(mem_path, sizeof mem_path, "fb0.mem");
  unlink(mem_path);
  int fd = real_open()(mem_path, (flags & O_ACCMODE) | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (ftruncate(fd, smem_len) < 0) {
    int e = errno;
    real_close()(fd);
    errno = e;
    return -1;
  }
  dev.mem = real_open()(mem_path, O_RDONLY | O_CLOEXEC);
  dev.fd = fd;
  write_state();
  return fd;
}

int open_common(const char* path, int flags, mode_t mode, const char* real_name) {
  if (path && strcmp(path, FB_PATH) == 0) {
    pthread_mutex_lock(&lock);
    int fd = open_device(flags);
    pthread_mutex_unlock(&lock);
    return fd;
  }
  if (path && strcmp(path, CONSOLE_PATH) == 0) {
    int fd = real_open()("/dev/null", O_RDWR | O_CLOEXEC);
    pthread_mutex_lock(&lock);
    dev.console = fd;
    pthread_mutex_unlock(&lock);
    return fd;
  }
  if (strcmp(real_name, "open64") == 0) {
    static open_fn fn = next_symbol<open_fn>("open64");
    return fn(path, flags, mode);
  }
  using open2_fn = int (*)(const char*, int);
  if (strcmp(real_name, "__open_2") == 0) {
    static open2_fn fn = next_symbol<open2_fn>("__open_2");
    return fn(path, flags);
  }
  if (strcmp(real_name, "__open64_2") == 0) {
    static open2_fn fn = next_symbol<open2_fn>("__open64_2");
    return fn(path, flags);
  }
  if (strcmp(real_name, "open") == 0) return real_open()(path, flags, mode);
  errno = ENOSYS;
  return -1;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | __O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int fb_ioctl(unsigned long request, void* arg) {
  switch (request) {
    case FBIOGET_FSCREENINFO:
      if (failing("fscreeninfo")) break;
      memcpy(arg, &dev.fix, sizeof dev.fix);
      return 0;
    case FBIOGET_VSCREENINFO:
      if (failing("vscreeninfo")) break;
      memcpy(arg, &dev.var, sizeof dev.var);
      return 0;
    case FBIOPUT_VSCREENINFO:
    case FBIOPAN_DISPLAY: {
      // A mode change is not offered; a pan must stay inside the memory.
      const auto* v = static_cast<const fb_var_screeninfo*>(arg);
      uint32_t virt = request == FBIOPAN_DISPLAY ? dev.var.yres_virtual : v->yres_virtual;
      if (v->xres != dev.var.xres || v->yres != dev.var.yres || v->bits_per_pixel != dev.var.bits_per_pixel ||
          static_cast<uint64_t>(virt) * dev.fix.line_length > dev.fix.smem_len ||
          static_cast<uint64_t>(v->yoffset) + dev.var.yres > virt) {
        break;
      }
      dev.var.yres_virtual = virt;
      dev.var.yoffset = v->yoffset;
      record_frame();
      write_state();
      return 0;
    }
    case FBIOBLANK:
      dev.blank = static_cast<int>(reinterpret_cast<intptr_t>(arg));
      write_state();
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
  errno = EINVAL;
  return -1;
}

// A FIFO the program opened as /dev/input/eventN: the virtual phone's key
// device. Only asked for FIFOs, so the look-up costs nothing elsewhere.
bool key_device_fifo(int fd, mode_t mode) {
  if (!S_ISFIFO(mode)) return false;
  char link[64], target[64] = {};
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  if (readlink(link, target, sizeof target - 1) <= 0) return false;
  return strncmp(target, "/dev/input/event", 16) == 0;
}

template <typename Stat>
int as_key_device(int rc, int fd, Stat* st) {
  if (rc == 0 && key_device_fifo(fd, st->st_mode)) st->st_mode = (st->st_mode & ~S_IFMT) | S_IFCHR;
  return rc;
}

}  // namespace

extern "C" {

// Lets a test tell that the fake device is in its process.
__attribute__((visibility("default"))) int fakefb_loaded = 1;

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, "open");
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, "open64");
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  return open_common(path, flags, 0, "__open_2");
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  return open_common(path, flags, 0, "__open64_2");
}

__attribute__((visibility("default"))) int close(int fd) {
  if (fd >= 0) {
    pthread_mutex_lock(&lock);
    if (fd == dev.fd) {
      dev.fd = -1;
      if (dev.mem >= 0) real_close()(dev.mem);
      dev.mem = -1;
      write_state();
    }
    if (fd == dev.console) dev.console = -1;
    pthread_mutex_unlock(&lock);
  }
  return real_close()(fd);
}

__attribute__((visibility("default"))) int fstat(int fd, struct stat* st) {
  static auto real = next_symbol<int (*)(int, struct stat*)>("fstat");
  return as_key_device(real(fd, st), fd, st);
}

__attribute__((visibility("default"))) int fstat64(int fd, struct stat64* st) {
  static auto real = next_symbol<int (*)(int, struct stat64*)>("fstat64");
  return as_key_device(real(fd, st), fd, st);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  pthread_mutex_lock(&lock);
  if (fd >= 0 && fd == dev.fd) {
    int rc = fb_ioctl(request, arg);
    pthread_mutex_unlock(&lock);
    return rc;
  }
  if (fd >= 0 && fd == dev.console) {
    int rc = 0;
    if (request == KDSETMODE) {
      dev.console_mode = static_cast<int>(reinterpret_cast<intptr_t>(arg));
      write_state();
    }
    pthread_mutex_unlock(&lock);
    return rc;
  }
  pthread_mutex_unlock(&lock);
  static ioctl_fn real = next_symbol<ioctl_fn>("ioctl");
  return real(fd, request, arg);
}

__attribute__((visibility("default"))) void* mmap(void* addr, size_t length, int prot, int flags, int fd,
                                                  off_t offset) {
  pthread_mutex_lock(&lock);
  bool device = fd >= 0 && fd == dev.fd;
  bool refuse = device && (failing("mmap") || offset < 0 || length == 0 ||
                           static_cast<uint64_t>(offset) + length > dev.fix.smem_len);
  pthread_mutex_unlock(&lock);
  if (refuse) {
    errno = failing("mmap") ? ENOMEM : EINVAL;
    return MAP_FAILED;
  }
  static mmap_fn real = next_symbol<mmap_fn>("mmap");
  return real(addr, length, prot, flags, fd, offset);
}

__attribute__((visibility("default"))) void* mmap64(void* addr, size_t length, int prot, int flags, int fd,
                                                    off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}

}  // extern "C"
