// Program entry of the RAM tester: command line, start-up, shutdown.
#pragma once

#include <cstdint>

struct CommandLine {
  int32_t max_cycles;    // 0 = run until stopped
  int32_t max_memcount;  // 0 = no slot limit
  int auto_mode;         // any argument starts the run without a key press
};

// Parses the optional first argument "CYCLES[:SLOTS]" (argv[0] is skipped).
CommandLine parse_command_line(int argc, char** argv);

// Cores in use for a present count: capped at 8 worker threads.
uint32_t cores_in_use(int present);

// Slot size in megabytes for a core count: 28 up to 6 cores, else (cores+1)*4.
int32_t slot_mb_for_cores(uint32_t cores);

// 1 when sys.boot_completed reads "1", and when it cannot be read at all
// (getprop missing or failing); 0 otherwise.
int read_boot_completed();

// The whole program; the entry file only calls this.
int ramcheck_main(int argc, char** argv);

// Installs interrupt_handler for SIGINT, SIGHUP, SIGTERM and the fatal
// signals, and ignores SIGPIPE. A SIGHUP ignored at start (nohup) stays
// ignored. booted: how the handler ends the program.
void install_interrupt_handler(int booted);

// Handler for the fatal and termination signals: the interruption line on
// the console and in the log, then on a booted phone thermal control back
// and exit with the signal's number, else the restart. Never returns.
void interrupt_handler(int sig);

// What the handler calls to put the log on storage and to restart; tests
// put recording stand-ins here to see the order.
struct InterruptCalls {
  int (*sync_file)(int fd);
  void (*request_reboot)();
};
extern const InterruptCalls INTERRUPT_SYSTEM_CALLS;
extern InterruptCalls interrupt_calls;
