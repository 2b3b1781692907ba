// Program entry of the RAM tester: the command line, the fixed start-up and
// shutdown sequences, and the handler for fatal and termination signals.
// Whatever ends the program, a phone is never left under full load with its
// thermal protection off: a booted one gets it back, an unbooted one
// restarts.
#include "app/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/menu.h"
#include "core/run_state.h"
#include "core/safe_text.h"
#include "device/input.h"
#include "device/platform.h"
#include "device/power_supply.h"
#include "device/property.h"
#include "device/thermal.h"
#include "display/screen.h"
#include "display/status_screen.h"
#include "engine/failure_report.h"
#include "engine/hammer.h"
#include "engine/slot_pool.h"
#include "log/run_log.h"
#include "loop/event_loop.h"
#include "loop/run_outcome.h"
#include "loop/timer_queue.h"

namespace {

// What the handler needs to know, written by the main thread before the
// handler may need it.
volatile sig_atomic_t handler_booted = 0;
volatile sig_atomic_t platform_changed = 0;

// The thread that is ending the program (0: none yet), and the signal that
// started the ending. A handled signal on any other thread waits for the
// end; on the same thread it can only be a fault inside the ending itself.
std::atomic<pid_t> ending_thread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in the handler");
volatile sig_atomic_t ending_signal = 0;

// The steps of the ending, in order. Each is counted before it runs, so a
// fault inside one brings the handler back on the same thread to go on
// with the next: whatever breaks, the phone gets its thermal control back
// or restarts, and the process ends.
enum EndingStep : int { FORMAT_NOTE, NOTE_ON_CONSOLE, NOTE_IN_LOG, RESTART, RESTART_FAILED, HAND_BACK, ENDING_STEPS };
volatile sig_atomic_t next_step = FORMAT_NOTE;

// Texts of the ending, built once by its first step.
char note[64];
size_t note_len = 0;
char result[256];
size_t result_len = 0;
volatile sig_atomic_t restart_returned = 0;
volatile sig_atomic_t restart_error = 0;

// A number of the command line: optional minus sign (the value then reads as
// 0), then decimal digits, saturating at the int range. False for anything
// else, the empty text included.
bool read_number(const char* text, const char* end, int32_t* value) {
  const bool negative = text < end && *text == '-';
  if (negative) ++text;
  if (text == end) return false;
  int64_t v = 0;
  for (const char* p = text; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (v <= INT_MAX) v = v * 10 + (*p - '0');
  }
  *value = negative ? 0 : static_cast<int32_t>(v > INT_MAX ? INT_MAX : v);
  return true;
}

// Ctrl-C and SIGTERM, a hang-up of the adb session, the crashes, and every
// other signal whose default action would end the process with thermal
// protection off (the real-time signals are added at install time). One
// handler does the whole ending at once, on whichever thread took the
// signal: a slot pass may keep the main thread busy for minutes.
constexpr int HANDLED_SIGNALS[] = {
    SIGINT,    SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGABRT,   SIGFPE, SIGILL,  SIGSEGV, SIGBUS,  SIGTRAP, SIGSYS,
};

// A hang-up its starter ignores (nohup, for a run that must outlive the
// adb session) stays ignored.
bool hang_up_ignored() {
  struct sigaction old;
  return sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

struct ErrorText {
  int err;
  const char* text;
};
// The errors a restart request can return, as strerror words them; the
// signal path cannot call strerror.
constexpr ErrorText RESTART_ERRORS[] = {
    {EPERM, "Operation not permitted"},   {EINVAL, "Invalid argument"},       {EFAULT, "Bad address"},
    {ENOSYS, "Function not implemented"}, {EBUSY, "Device or resource busy"}, {EACCES, "Permission denied"},
};

// "Restart request failed: Operation not permitted" and a newline.
size_t format_restart_failure(char* out, size_t cap, int err) {
  size_t len = append_text(out, cap, 0, "Restart request failed: ");
  const char* text = nullptr;
  for (const ErrorText& e : RESTART_ERRORS)
    if (e.err == err) text = e.text;
  if (text) {
    len = append_text(out, cap, len, text);
  } else if (err == 0) {
    len = append_text(out, cap, len, "the request returned");
  } else {
    len = append_decimal(out, cap, append_text(out, cap, len, "error "), err);
  }
  return append_text(out, cap, len, "\n");
}

// The whole buffer through interrupt_calls.write_file, or false when the
// descriptor stops taking it.
bool write_whole(int fd, const char* buf, size_t len) {
  while (len > 0) {
    const ssize_t n = interrupt_calls.write_file(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Appends one whole line to the run's own log with plain system calls, on
// storage before the program goes on. Used after the log stream is closed,
// and by the handler.
void append_to_log(const char* text, size_t len) {
  const int fd = log_append_fd();
  if (fd < 0) return;
  write_whole(fd, text, len);
  interrupt_calls.sync_file(fd);
}

void run_ending_step(int step) {
  const int sig = ending_signal;
  switch (step) {
    case FORMAT_NOTE:
      // "Ramcheck Interrupted - SIG=0x%x\n", then a newline as puts adds
      // one; then the result line of a run in progress.
      note_len = append_text(note, sizeof note, 0, "Ramcheck Interrupted - SIG=0x");
      note_len = append_hex(note, sizeof note, note_len, static_cast<unsigned>(sig));
      note_len = append_text(note, sizeof note, note_len, "\n\n");
      result_len = claim_interrupted_result(result, sizeof result - 1, sig);
      if (result_len) result_len = append_text(result, sizeof result, result_len, "\n");
      break;
    case NOTE_ON_CONSOLE:
      write_all(STDOUT_FILENO, note, note_len);
      write_all(STDOUT_FILENO, result, result_len);
      break;
    case NOTE_IN_LOG: {
      // The same bytes the shell's "echo '<message>' >> log" appends: the
      // message line and an empty line, on storage before the restart,
      // which would lose what the kernel still holds; then the result.
      // Nothing of the workers may follow them, and they go into the log
      // the run has been writing (or would write), not to whatever is at
      // its path now.
      stop_log_writes();
      const int fd = log_append_fd();
      if (fd >= 0) {
        write_whole(fd, note, note_len);
        write_whole(fd, result, result_len);
        interrupt_calls.sync_file(fd);
      }
      break;
    }
    case RESTART:
      if (!handler_booted) {
        const int rc = interrupt_calls.request_reboot();
        restart_error = rc < 0 ? errno : 0;
        restart_returned = 1;
      }
      break;
    case RESTART_FAILED:
      if (restart_returned) {
        char line[96];
        const size_t len = format_restart_failure(line, sizeof line, restart_error);
        write_all(STDOUT_FILENO, line, len);
        append_to_log(line, len);
      }
      break;
    case HAND_BACK:
      // A booted phone, or one whose restart was refused.
      if (platform_changed && (handler_booted || restart_returned)) restore_platform_in_handler();
      break;
    default:
      break;
  }
}

}  // namespace

void install_interrupt_handler(int booted) {
  handler_booted = booted;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = interrupt_handler;
  // One ending at a time: the other signals wait while the handler runs,
  // and never come, since it ends the process. SA_NODEFER leaves a fault
  // signal unblocked even while its own handler runs.
  sa.sa_flags = SA_RESTART | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : HANDLED_SIGNALS)
    if (!is_fault_signal(sig)) sigaddset(&sa.sa_mask, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&sa.sa_mask, sig);
  const bool keep_hang_up_ignored = hang_up_ignored();
  for (int sig : HANDLED_SIGNALS) {
    if (sig == SIGHUP && keep_hang_up_ignored) continue;
    sigaction(sig, &sa, nullptr);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaction(sig, &sa, nullptr);
  // A console pipe whose reader has gone (ramcheck_mode | head) only makes
  // console writes fail; the run goes on.
  signal(SIGPIPE, SIG_IGN);
}

void note_platform_changed() { platform_changed = 1; }

constexpr InterruptCalls INTERRUPT_SYSTEM_CALLS = {fsync, request_reboot, write};
InterruptCalls interrupt_calls = INTERRUPT_SYSTEM_CALLS;

const char USAGE[] =
    "usage: ramcheck_mode [CYCLES[:SLOTS]]  (decimal; CYCLES 0: run until stopped, SLOTS 0: no slot limit; "
    "time:MINUTES[:SLOTS] runs that long, then to the end of its cycle; thorough:CYCLES[:SLOTS] and "
    "thorough:time:MINUTES[:SLOTS] add the thorough tests, hammer:CYCLES[:SLOTS] those and the hammer test (arm64); "
    "no argument: the menu waits for the keys)\n";

namespace {

// The forms of the argument, told apart by the word before the numbers;
// the first whose word the argument starts with is taken. No cycle count
// starts with a letter, so an older build refuses a form it does not know
// (status 2) rather than running something else under its name.
struct ArgumentForm {
  const char* word;
  int thorough;
  int hammer;  // the thorough tests and the hammer test
  int timed;   // the first number is MINUTES, not CYCLES
};
constexpr ArgumentForm ARGUMENT_FORMS[] = {
    {"thorough:time:", 1, 0, 1}, {"thorough:", 1, 0, 0}, {"hammer:", 1, 1, 0}, {"time:", 0, 0, 1}, {"", 0, 0, 0},
};

// MINUTES of a timed run: decimal digits, optionally a point and one to
// three more, as whole seconds (cut toward zero, at most the int range).
// False for anything else and for less than a second.
bool read_minutes(const char* text, const char* end, int32_t* seconds) {
  const char* point = std::find(text, end, '.');
  if (point == text) return false;
  int64_t whole = 0;
  for (const char* p = text; p < point; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (whole <= INT_MAX) whole = whole * 10 + (*p - '0');
  }
  int64_t thousandths = 0;
  if (point != end) {
    const ptrdiff_t digits = end - point - 1;
    if (digits < 1 || digits > 3) return false;
    for (const char* p = point + 1; p < end; ++p) {
      if (*p < '0' || *p > '9') return false;
      thousandths = thousandths * 10 + (*p - '0');
    }
    for (ptrdiff_t d = digits; d < 3; ++d) thousandths *= 10;
  }
  const int64_t s = (whole * 1000 + thousandths) * 60 / 1000;
  if (s < 1) return false;
  *seconds = static_cast<int32_t>(s > INT_MAX ? INT_MAX : s);
  return true;
}

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine cl = {0, 0, 0, ARGS_RUN, 0, 0, 0};
  if (argc < 2 || argv[1] == nullptr) return cl;
  const char* arg = argv[1];
  if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
    cl.result = ARGS_HELP;
    return cl;
  }
  const ArgumentForm* form = ARGUMENT_FORMS;
  while (strncmp(arg, form->word, strlen(form->word)) != 0) ++form;  // the last one's word is empty
  arg += strlen(form->word);
  const char* end = arg + strlen(arg);
  const char* colon = strchr(arg, ':');
  const char* first_end = colon ? colon : end;
  int32_t first = 0;
  int32_t slots = 0;
  const bool first_read = form->timed ? read_minutes(arg, first_end, &first) : read_number(arg, first_end, &first);
  if (!first_read || (colon && !read_number(colon + 1, end, &slots))) {
    cl.result = ARGS_BAD;
    return cl;
  }
  cl.max_cycles = form->timed ? 0 : first;
  cl.budget_s = form->timed ? first : 0;
  cl.max_memcount = slots;
  cl.auto_mode = 1;
  cl.thorough = form->thorough;
  cl.hammer = form->hammer;
  return cl;
}

uint32_t cores_in_use(int present) {
  if (present < 1) return 1;
  return static_cast<uint32_t>(present > 8 ? 8 : present);
}

int32_t slot_mb_for_cores(uint32_t cores) { return cores <= 6 ? 28 : static_cast<int32_t>((cores + 1) * 4); }

void interrupt_handler(int sig) {
  const pid_t self = current_tid();
  pid_t first = 0;
  if (ending_thread.compare_exchange_strong(first, self)) {
    ending_signal = sig;
  } else if (first != self) {
    for (;;) pause();  // another thread is ending the process
  }
  // Back on the ending's own thread: a fault inside a step. That step is
  // abandoned and the rest run.
  while (next_step < ENDING_STEPS) {
    const int step = next_step;
    next_step = step + 1;
    run_ending_step(step);
  }
  // exit() would flush stdio streams whose locks the interrupted thread may
  // hold; everything has been written with plain system calls.
  _exit(ending_signal);
}

int read_boot_completed() {
  char value[128];
  // Unknown counts as booted: the side that hands thermal control back
  // rather than restarting a phone that may be in use.
  if (get_property("sys.boot_completed", value, "") < 0) return 1;
  return strcmp(value, "1") == 0;
}

int ramcheck_main(int argc, char** argv) {
  // A console pipe closed at once (ramcheck_mode 2:1 | true) must not end
  // the program at its first line.
  signal(SIGPIPE, SIG_IGN);
  // An argument it cannot read ends the program before it touches the phone.
  CommandLine cl = parse_command_line(argc, argv);
  if (cl.result != ARGS_RUN) {
    fputs(USAGE, cl.result == ARGS_HELP ? stdout : stderr);
    return cl.result == ARGS_HELP ? 0 : EXIT_USAGE;
  }
  // A hammer run where the build, the processor or the kernel cannot
  // hammer ends here too, saying why: on the host build always.
  if (cl.hammer) {
    const char* refusal = hammer_refusal();
    if (refusal != nullptr) {
      fprintf(stderr, "ramcheck_mode: the hammer test is refused: %s\n", refusal);
      return EXIT_USAGE;
    }
  }

  // The run may end in a restart: console lines must not wait in a buffer.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  static void* slots[MAX_SLOTS];
  for (auto& s : slots) s = nullptr;

  test_status.max_cycles = cl.max_cycles;
  max_memcount = cl.max_memcount;
  thorough_mode = cl.thorough;
  hammer_mode = cl.hammer;
  run_budget_s = cl.budget_s;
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

  note_platform_changed();  // from its first step on, there is something to undo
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
    return booted_exit_status(thermal_service_request_failed());
  }
  const int rc = request_reboot();
  // Still here: the restart was refused. The phone must not stay under
  // load without its thermal protection.
  char line[96];
  const size_t len = format_restart_failure(line, sizeof line, rc < 0 ? errno : 0);
  fputs(line, stdout);
  append_to_log(line, len);
  restore_platform();
  return EXIT_RESTART_FAILED;
}
