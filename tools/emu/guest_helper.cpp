// The emulated phone's helper, run inside the guest.
//
//   guest_helper sysfs REAL FAKE TARGET
// Builds TARGET as the kernel's sysfs (mounted at REAL) with the files of
// FAKE added: TARGET is a tmpfs whose entries are bind mounts of REAL's;
// where FAKE adds something inside an existing folder, that folder becomes
// such a tmpfs in turn, so every kernel file stays the kernel's own.
//
//   guest_helper keys NAME SCRIPT CONSOLE REQUEST_DIR PID_FILE LOG_FILE
// Creates a uinput key device with a phone's name and the volume and power
// keys, then plays a script of presses, pauses and waits for console text.
// Presses of the machine's own power key are asked of the host through
// request files in the shared folder; the host answers each with an
// acknowledgement file. Script lines (written by the host tool):
//   press CODE MS | wait MS | wait-for TEXT | host COMMAND | signal NUMBER |
//   fifo PATH | clock SECONDS
// ("fifo": the file at PATH moved to PATH.replaced and a FIFO made in its
// place, as whoever can write the log's folder could do during a run;
// "clock": the wall clock stepped by SECONDS, as network time steps a
// phone's.)
// Returns once the device exists; the script plays in a child process.
//
//   guest_helper inputs KINDS LOG_FILE
// Creates other input devices beside the key device, in the order given
// (KINDS: a comma-separated list of busy, keyboard, touch): "busy" reports
// the volume and power keys but only ever sends relative motion, at 2 kHz;
// "keyboard" has KEY_A only; "touch" is a touch screen (absolute and
// multi-touch axes, BTN_TOUCH). None may be taken for the menu but the busy
// one. Returns once they exist; they live in a child process.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guest_note.h"

namespace {

constexpr int KEYS[] = {KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER};
constexpr int WAIT_FOR_SECONDS = 120;

using guest::log_file;
using guest::note;
using guest::sleep_ms;

int create_device(const char* name) {
  int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0 || ioctl(fd, UI_SET_EVBIT, EV_SYN) < 0) return -1;
  for (int key : KEYS)
    if (ioctl(fd, UI_SET_KEYBIT, key) < 0) return -1;
  uinput_setup setup{};
  setup.id.bustype = BUS_HOST;
  setup.id.vendor = 0x18d1;
  setup.id.product = 0x4ee7;
  snprintf(setup.name, sizeof setup.name, "%s", name);
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) return -1;
  return fd;
}

void emit(int fd, int type, int code, int value) {
  input_event ev{};
  ev.type = static_cast<unsigned short>(type);
  ev.code = static_cast<unsigned short>(code);
  ev.value = value;
  if (write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) note("uinput write failed");
}

void press(int fd, int code, long ms) {
  emit(fd, EV_KEY, code, 1);
  emit(fd, EV_SYN, SYN_REPORT, 0);
  note("key %d down", code);
  sleep_ms(ms);
  emit(fd, EV_KEY, code, 0);
  emit(fd, EV_SYN, SYN_REPORT, 0);
  note("key %d up", code);
  sleep_ms(50);
}

// Offset just past TEXT in the console file, searching from START; -1 when
// it does not appear in time.
long wait_for(const char* console, const char* text, long start) {
  const size_t len = strlen(text);
  for (int tries = 0; tries < WAIT_FOR_SECONDS * 10; ++tries, sleep_ms(100)) {
    FILE* f = fopen(console, "rb");
    if (!f) continue;
    std::string data;
    if (fseek(f, start, SEEK_SET) == 0) {
      char buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    }
    fclose(f);
    size_t at = data.find(text, 0, len);
    if (at != std::string::npos) return start + static_cast<long>(at + len);
  }
  return -1;
}

// Asks the host for COMMAND and waits for its acknowledgement.
bool ask_host(const char* dir, const char* command, int serial) {
  char req[512], ack[512], tmp[512];
  snprintf(tmp, sizeof tmp, "%s/.req-%04d", dir, serial);
  snprintf(req, sizeof req, "%s/req-%04d", dir, serial);
  snprintf(ack, sizeof ack, "%s/ack-%04d", dir, serial);
  FILE* f = fopen(tmp, "w");
  if (!f) return false;
  fprintf(f, "%s\n", command);
  fclose(f);
  rename(tmp, req);
  for (int tries = 0; tries < 300; ++tries, sleep_ms(20)) {
    struct stat st {};
    if (stat(ack, &st) == 0) return true;
  }
  return false;
}

pid_t program_pid(const char* pid_file) {
  FILE* f = fopen(pid_file, "r");
  long pid = 0;
  if (f) {
    if (fscanf(f, "%ld", &pid) != 1) pid = 0;
    fclose(f);
  }
  return static_cast<pid_t>(pid);
}

void play(int fd, char** argv) {
  FILE* script = fopen(argv[2], "r");
  if (!script) {
    note("no script %s", argv[2]);
    return;
  }
  char line[512];
  long seen = 0;
  int serial = 0;
  while (fgets(line, sizeof line, script)) {
    line[strcspn(line, "\n")] = '\0';
    char* arg = strchr(line, ' ');
    if (arg) *arg++ = '\0';
    const char* rest = arg ? arg : "";
    if (strcmp(line, "press") == 0) {
      int code = 0;
      long ms = 0;
      if (sscanf(rest, "%d %ld", &code, &ms) == 2) press(fd, code, ms);
    } else if (strcmp(line, "wait") == 0) {
      sleep_ms(atol(rest));
    } else if (strcmp(line, "wait-for") == 0) {
      long at = wait_for(argv[3], rest, seen);
      if (at < 0) {
        note("key script stopped: no '%s' on the console within %d s", rest, WAIT_FOR_SECONDS);
        return;
      }
      seen = at;
      note("console showed '%s'", rest);
    } else if (strcmp(line, "host") == 0) {
      bool ok = ask_host(argv[4], rest, ++serial);
      note(ok ? "host did %s" : "host did not answer %s", rest);
    } else if (strcmp(line, "signal") == 0) {
      pid_t pid = program_pid(argv[5]);
      note("signal %s to the program (pid %d)", rest, static_cast<int>(pid));
      if (pid > 0) kill(pid, atoi(rest));
    } else if (strcmp(line, "fifo") == 0) {
      const std::string moved = std::string(rest) + ".replaced";
      const bool kept = rename(rest, moved.c_str()) == 0;
      const bool made = mkfifo(rest, 0600) == 0;
      note("%s %s, %s", rest, kept ? "moved aside" : "not there", made ? "a FIFO made in its place" : strerror(errno));
    } else if (strcmp(line, "clock") == 0) {
      struct timespec now {};
      clock_gettime(CLOCK_REALTIME, &now);
      now.tv_sec += atol(rest);
      const bool set = clock_settime(CLOCK_REALTIME, &now) == 0;
      note("the wall clock stepped by %s s%s", rest, set ? "" : ", refused");
    }
  }
  fclose(script);
  note("key script done");
}

int keys(char** argv) {
  FILE* f = fopen(argv[6], "a");
  if (f) log_file = f;
  int fd = create_device(argv[1]);
  if (fd < 0) {
    note("cannot create the uinput device '%s': %s", argv[1], strerror(errno));
    return 1;
  }
  note("uinput key device '%s' created", argv[1]);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  setsid();
  play(fd, argv);
  for (;;) pause();  // the device lives until the guest ends
}

// The devices of "guest_helper inputs".
int open_uinput() { return open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

bool finish_device(int fd, const char* name) {
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x18d1;
  setup.id.product = 0x4ee8;
  snprintf(setup.name, sizeof setup.name, "%s", name);
  return ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
}

int busy_device() {
  int fd = open_uinput();
  if (fd < 0) return -1;
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_REL) == 0 &&
            ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 && ioctl(fd, UI_SET_RELBIT, REL_X) == 0 &&
            ioctl(fd, UI_SET_RELBIT, REL_Y) == 0;
  for (int key : KEYS) ok = ok && ioctl(fd, UI_SET_KEYBIT, key) == 0;
  return ok && finish_device(fd, "emu-busy-sensor") ? fd : -1;
}

int keyboard_device() {
  int fd = open_uinput();
  if (fd < 0) return -1;
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 &&
            ioctl(fd, UI_SET_KEYBIT, KEY_A) == 0;
  return ok && finish_device(fd, "emu-keyboard") ? fd : -1;
}

int touch_device() {
  int fd = open_uinput();
  if (fd < 0) return -1;
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 &&
            ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 && ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH) == 0 &&
            ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) == 0;
  for (int axis : {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID}) {
    uinput_abs_setup abs{};
    abs.code = static_cast<unsigned short>(axis);
    abs.absinfo.maximum = axis == ABS_MT_SLOT ? 9 : axis == ABS_MT_TRACKING_ID ? 65535 : 1279;
    ok = ok && ioctl(fd, UI_SET_ABSBIT, axis) == 0 && ioctl(fd, UI_ABS_SETUP, &abs) == 0;
  }
  return ok && finish_device(fd, "emu-touch") ? fd : -1;
}

// Motion on the busy device every 500 us, for as long as the guest runs.
[[noreturn]] void move_at_2khz(int fd) {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int step = 0;; ++step) {
    emit(fd, EV_REL, REL_X, step % 2 ? 1 : -1);
    emit(fd, EV_SYN, SYN_REPORT, 0);
    next.tv_nsec += 500000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
  }
}

int inputs(char** argv) {
  FILE* f = fopen(argv[2], "a");
  if (f) log_file = f;
  int busy = -1;
  std::string kinds = argv[1];
  for (size_t at = 0; at <= kinds.size();) {
    size_t end = kinds.find(',', at);
    if (end == std::string::npos) end = kinds.size();
    const std::string kind = kinds.substr(at, end - at);
    at = end + 1;
    int fd = kind == "busy"       ? busy_device()
             : kind == "keyboard" ? keyboard_device()
             : kind == "touch"    ? touch_device()
                                  : -2;
    if (fd == -2) {
      note("unknown input device kind '%s'", kind.c_str());
      return 2;
    }
    if (fd < 0) {
      note("cannot create the %s input device: %s", kind.c_str(), strerror(errno));
      return 1;
    }
    note("uinput %s device created", kind.c_str());
    if (kind == "busy") busy = fd;
  }
  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  setsid();
  if (busy >= 0) move_at_2khz(busy);
  for (;;) pause();  // the devices live until the guest ends
}

struct Tree {
  std::string real, fake, target;
};

bool is_dir(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A mount point of the same kind as SOURCE at PATH.
int placeholder(const std::string& source, const std::string& path) {
  if (is_dir(source)) return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int bind(const std::string& source, const std::string& path) {
  if (placeholder(source, path) < 0 || mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) < 0) {
    fprintf(stderr, "guest_helper: cannot bind %s at %s: %s\n", source.c_str(), path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

// TARGET/REL becomes a tmpfs holding the real folder's entries, then the
// fake folder's entries over them.
int compose(const Tree& t, const std::string& rel) {
  const std::string dir = t.target + rel;
  umount2(dir.c_str(), MNT_DETACH);  // the bind of the real folder, if any
  if (mount("sysfs-view", dir.c_str(), "tmpfs", 0, "mode=0755") < 0) return -1;
  int failures = 0;
  if (DIR* d = opendir((t.real + rel).c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string src = t.real + rel + "/" + name, dst = dir + "/" + name;
      char link[4096];
      ssize_t n = readlink(src.c_str(), link, sizeof link - 1);
      if (n >= 0) {
        link[n] = '\0';
        failures += symlink(link, dst.c_str()) < 0;
      } else {
        failures += bind(src, dst) < 0;
      }
    }
    closedir(d);
  }
  DIR* d = opendir((t.fake + rel).c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string sub = rel + "/" + name, src = t.fake + sub;
    char link[4096];
    ssize_t n = readlink(src.c_str(), link, sizeof link - 1);
    if (n >= 0) {
      link[n] = '\0';
      umount2((t.target + sub).c_str(), MNT_DETACH);
      unlink((t.target + sub).c_str());
      failures += symlink(link, (t.target + sub).c_str()) < 0;
    } else if (is_dir(src) && is_dir(t.real + sub)) {
      failures += compose(t, sub) < 0;
    } else {
      umount2((t.target + sub).c_str(), MNT_DETACH);
      failures += bind(src, t.target + sub) < 0;
    }
  }
  closedir(d);
  return failures ? -1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "sysfs") == 0) return compose(Tree{argv[2], argv[3], argv[4]}, "") < 0;
  if (argc == 8 && strcmp(argv[1], "keys") == 0) return keys(argv + 1);
  if (argc == 4 && strcmp(argv[1], "inputs") == 0) return inputs(argv + 1);
  fprintf(stderr,
          "usage: %s sysfs REAL FAKE TARGET\n"
          "       %s keys NAME SCRIPT CONSOLE REQUEST_DIR PID_FILE LOG_FILE\n"
          "       %s inputs KINDS LOG_FILE\n",
          argv[0], argv[0], argv[0]);
  return 2;
}
