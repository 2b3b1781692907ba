// app/, program control: the command line, the fixed start-up and
// shutdown, the signal ending, and the wiring of the hooks (wiring.cpp);
// main() (main.cpp, at the top) only calls ramcheck_main. It may include
// every other folder; nothing includes it.
//
// Program entry of the RAM tester: command line, start-up, shutdown.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum CommandLineResult : int {
  ARGS_RUN,   // no argument, or one to run with
  ARGS_HELP,  // --help or -h: the usage on standard output, exit 0
  ARGS_BAD,   // anything else: the usage on standard error, exit 2
};

struct CommandLine {
  int32_t max_cycles;    // 0 = run until stopped
  int32_t max_memcount;  // 0 = no slot limit
  int auto_mode;         // an argument starts the run without a key press
  CommandLineResult result;
  int thorough;      // "thorough:" before the numbers: the thorough tests too
  int hammer;        // "hammer:": the thorough tests and the hammer test
  int32_t budget_s;  // "time:MINUTES": the run's time in seconds; 0: a cycle count instead
};

// Reads the optional first argument (argv[0] is skipped; later ones are
// ignored), one of the forms "CYCLES[:SLOTS]", "thorough:CYCLES[:SLOTS]",
// "hammer:CYCLES[:SLOTS]", "time:MINUTES[:SLOTS]" and
// "thorough:time:MINUTES[:SLOTS]": decimal digits, where a leading minus
// sign of CYCLES or SLOTS reads as 0 and values beyond the int range as its
// top. MINUTES may have a fraction of up to three digits ("0.5": 30 s) and
// must come to at least one second; no sign.
CommandLine parse_command_line(int argc, char** argv);
// The one line of usage, with its newline.
extern const char USAGE[];

// Cores in use for a present count: capped at 8 worker threads.
uint32_t cores_in_use(int present);

// Slot size in megabytes for a core count: 28 up to 6 cores, else (cores+1)*4.
int32_t slot_mb_for_cores(uint32_t cores);

// 1 when sys.boot_completed reads "1", and when it cannot be read at all
// (getprop missing or failing); 0 otherwise.
int read_boot_completed();

// The whole program; main() (main.cpp) only calls this.
int ramcheck_main(int argc, char** argv);

// Installs interrupt_handler for every signal whose default action ends the
// process (SIGINT, SIGHUP, SIGTERM, SIGQUIT, the crashes, the real-time
// signals ...), and ignores SIGPIPE. A SIGHUP ignored at start (nohup) stays
// ignored. booted: how the handler ends the program.
void install_interrupt_handler(int booted);
// From here on the platform has something to hand back.
void note_platform_changed();

// Handler for those signals: the interruption line and the result line of
// a run in progress on the console and in the log, then on a booted phone
// thermal control back, else the restart (and thermal control back should
// the restart be refused); exits with the signal's number. A fault inside
// the ending goes on with its next step. Never returns.
void interrupt_handler(int sig);

// What the handler calls to write the log, put it on storage and restart;
// tests put recording or slow stand-ins here to see the order.
struct InterruptCalls {
  int (*sync_file)(int fd);
  int (*request_reboot)();  // returns (-1, errno) only when refused
  ssize_t (*write_file)(int fd, const void* buf, size_t len);
};
extern const InterruptCalls INTERRUPT_SYSTEM_CALLS;
extern InterruptCalls interrupt_calls;
