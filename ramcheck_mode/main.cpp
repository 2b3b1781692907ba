// Program entry of the RAM tester: the command line, the fixed start-up and
// shutdown sequences, and the handler for fatal and termination signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "event_loop.h"
#include "failure_report.h"
#include "input.h"
#include "lifecycle.h"
#include "menu.h"
#include "platform.h"
#include "power_supply.h"
#include "property.h"
#include "screen.h"
#include "slot_pool.h"
#include "state.h"
#include "status_screen.h"
#include "test_log.h"
#include "thermal.h"
#include "timer_queue.h"

TestStatus test_status = TEST_STATUS_INITIAL;
int test_running = 0;
int quit_requested = 0;
struct timeval test_start_time = {0, 0};
uint32_t num_cores = 1;

namespace {

// atoi without its undefined behaviour: the value saturates at the int range.
// Negative values become 0, as the command line wants.
int32_t non_negative_number(const char* text) {
  long long v = strtoll(text, nullptr, 10);  // the text is at most 15 characters
  if (v < 0) return 0;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int32_t>(v);
}

// The signal path runs on whichever thread faulted, perhaps while it held a
// lock, so it uses plain system calls only.
size_t append_text(char* out, size_t pos, const char* text) {
  while (*text) out[pos++] = *text++;
  return pos;
}

size_t append_hex(char* out, size_t pos, unsigned v) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v);
  while (n) out[pos++] = digits[--n];
  return pos;
}

void write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

void install_interrupt_handler() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = interrupt_handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGTERM}) sigaction(sig, &sa, nullptr);
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine cl = {0, 0, 0};
  if (argc < 2 || argv[1] == nullptr) return cl;
  char arg[16];
  snprintf(arg, sizeof arg, "%s", argv[1]);
  char* colon = strchr(arg, ':');
  if (colon) {
    *colon = '\0';
    cl.max_memcount = non_negative_number(colon + 1);
  }
  cl.max_cycles = non_negative_number(arg);
  cl.auto_mode = 1;
  return cl;
}

uint32_t cores_in_use(int present) {
  if (present < 1) return 1;
  return static_cast<uint32_t>(present > 8 ? 8 : present);
}

int32_t slot_mb_for_cores(uint32_t cores) {
  return cores <= 6 ? 28 : static_cast<int32_t>((cores + 1) * 4);
}

void interrupt_handler(int sig) {
  // "Ramcheck Interrupted - SIG=0x%x\n", then a newline as puts adds one.
  char msg[64];
  size_t len = append_text(msg, 0, "Ramcheck Interrupted - SIG=0x");
  len = append_hex(msg, len, static_cast<unsigned>(sig));
  len = append_text(msg, len, "\n\n");
  write_all(STDOUT_FILENO, msg, len);

  // The same bytes the shell's "echo '<message>' >> log" appends: the
  // message line and an empty line.
  int fd = open_log_fd(log_path());
  if (fd >= 0) {
    write_all(fd, msg, len);
    fsync(fd);
    close(fd);
  }

  request_reboot();
  // exit() would flush stdio streams whose locks the interrupted thread may
  // hold; the log has already been appended to with plain system calls.
  _exit(sig);
}

int ramcheck_main(int argc, char** argv) {
  // The run may end in a restart: console lines must not wait in a buffer.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  static void* slots[MAX_SLOTS];
  for (auto& s : slots) s = nullptr;

  CommandLine cl = parse_command_line(argc, argv);
  test_status.max_cycles = cl.max_cycles;
  max_memcount = cl.max_memcount;
  int auto_mode = cl.auto_mode;
  printf("PAGE_SIZE=%d\n", static_cast<int>(page_size));
  printf("max_cycles=%d max_memcount=%d\n", test_status.max_cycles, max_memcount);

  test_start_time.tv_sec = 0;
  test_start_time.tv_usec = 0;

  char value[128];
  get_property("sys.boot_completed", value, "");
  int boot_completed = strcmp(value, "1") == 0;

  if (!boot_completed) install_interrupt_handler();

  protect_process();
  take_wake_lock(WAKE_LOCK_PARTIAL, "ramcheck_mode");

  if (log_open() < 0) return -1;
  if (screen_init() < 0) return -1;

  num_cores = cores_in_use(count_cores());
  printf("Number of Cores = %d\n", num_cores);

  slot_mb = slot_mb_for_cores(num_cores);
  slot_bytes = static_cast<uint32_t>(slot_mb) << 20;

  prepare_platform(boot_completed, num_cores);
  open_input_devices();
  find_power_supplies();
  printf("PWRLONGSTATUS=%s\n", pwr_long_status());
  printf("PWRSTATUS=%s\n", pwr_status());
  screen_refresh(0, menu_table);
  set_backlight(0.8f);
  add_timer(periodic_tick, 0, 500);

  run_event_loop(slots, auto_mode);

  free_all_slots(slots);
  close_input_devices();
  screen_close();
  log_close();
  if (pagemap_fd >= 0) {
    close(pagemap_fd);
    pagemap_fd = -1;
  }
  if (boot_completed) {
    restore_platform();
  } else {
    request_reboot();
  }
  return 0;
}
