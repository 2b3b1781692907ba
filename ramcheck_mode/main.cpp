// Program entry of the RAM tester: the command line, the fixed start-up and
// shutdown sequences, and the handler for fatal and termination signals.
// Whatever ends the program, a phone is never left under full load with its
// thermal protection off: a booted one gets it back, an unbooted one
// restarts.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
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

// What the handler needs to know, written by the main thread before the
// handler may need it.
volatile sig_atomic_t handler_booted = 0;
volatile sig_atomic_t platform_changed = 0;
// Set by the first thread to take a signal: a second one waits for the end.
std::atomic_flag ending = ATOMIC_FLAG_INIT;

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

// Ctrl-C and SIGTERM, a hang-up of the adb session, and the crashes. One
// handler does the whole ending at once, on whichever thread took the
// signal: a slot pass may keep the main thread busy for minutes.
constexpr int HANDLED_SIGNALS[] = {SIGINT, SIGHUP, SIGTERM, SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGBUS};

// A hang-up its starter ignores (nohup, for a run that must outlive the
// adb session) stays ignored.
bool hang_up_ignored() {
  struct sigaction old;
  return sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

}  // namespace

void install_interrupt_handler(int booted) {
  handler_booted = booted;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = interrupt_handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);  // one ending at a time on this thread
  for (int sig : HANDLED_SIGNALS) sigaddset(&sa.sa_mask, sig);
  const bool keep_hang_up_ignored = hang_up_ignored();
  for (int sig : HANDLED_SIGNALS) {
    if (sig == SIGHUP && keep_hang_up_ignored) continue;
    sigaction(sig, &sa, nullptr);
  }
  // A console pipe whose reader has gone (ramcheck_mode | head) only makes
  // console writes fail; the run goes on.
  signal(SIGPIPE, SIG_IGN);
}

constexpr InterruptCalls INTERRUPT_SYSTEM_CALLS = {fsync, request_reboot};
InterruptCalls interrupt_calls = INTERRUPT_SYSTEM_CALLS;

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
  if (ending.test_and_set()) {
    for (;;) pause();  // another thread is ending the process
  }
  // "Ramcheck Interrupted - SIG=0x%x\n", then a newline as puts adds one.
  char msg[64];
  size_t len = append_text(msg, 0, "Ramcheck Interrupted - SIG=0x");
  len = append_hex(msg, len, static_cast<unsigned>(sig));
  len = append_text(msg, len, "\n\n");
  write_all(STDOUT_FILENO, msg, len);

  // The same bytes the shell's "echo '<message>' >> log" appends: the
  // message line and an empty line, on storage before the restart, which
  // would lose what the kernel still holds. Nothing of the workers may
  // follow it, and it goes where the log went, or would go.
  stop_log_writes();
  int fd = open_log_at_choice();
  if (fd >= 0) {
    write_all(fd, msg, len);
    interrupt_calls.sync_file(fd);
    close(fd);
  }

  // exit() would flush stdio streams whose locks the interrupted thread may
  // hold; the log has already been appended to with plain system calls.
  if (handler_booted) {
    if (platform_changed) restore_platform_in_handler();
    _exit(sig);
  }
  interrupt_calls.request_reboot();
  _exit(sig);
}

int read_boot_completed() {
  char value[128];
  // Unknown counts as booted: the side that hands thermal control back
  // rather than restarting a phone that may be in use.
  if (get_property("sys.boot_completed", value, "") < 0) return 1;
  return strcmp(value, "1") == 0;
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

  int boot_completed = read_boot_completed();

  install_interrupt_handler(boot_completed);

  protect_process();
  take_wake_lock(WAKE_LOCK_PARTIAL, "ramcheck_mode");

  if (log_open() < 0) return -1;
  if (screen_init() < 0) return -1;

  num_cores = cores_in_use(count_cores());
  printf("Number of Cores = %d\n", num_cores);

  slot_mb = slot_mb_for_cores(num_cores);
  slot_bytes = static_cast<uint32_t>(slot_mb) << 20;

  platform_changed = 1;  // from its first step on, there is something to undo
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
