// log/, the log sink: the run's log file and its checked writes. Every
// other folder may write into it; it includes nothing but core/, and shows
// its own failure on the page through a hook (show_log_failure).
//
// The test log: /cache/ramcheck.log, or /data/local/tmp/ramcheck.log where
// /cache is missing, not writable, or cannot take a new file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

extern FILE* log_file;

// What one run may write to its log: past it, failure lines go to the
// console only (cycle, message and result lines go on).
inline constexpr uint64_t LOG_RUN_LIMIT_BYTES = uint64_t{4} << 20;

// The log's path as chosen by log_open; before it, the path log_open would
// choose now, short of trying to create the file. Async-signal-safe.
const char* log_path();
// Opens path for appending: only a regular file with a single link, never
// through a final symbolic link, never waiting on a FIFO; sets its mode to
// 0644 through the descriptor after those checks. The descriptor, or -1.
// Plain system calls only: the interrupt path uses it too.
int open_log_fd(const char* path);
// open_log_fd at the log's path as log_open chose it, or, before log_open,
// as log_open would choose it (the fallback too). Async-signal-safe.
int open_log_at_choice();
// Where a line written with plain system calls goes (the handler's note
// and result line, the lines of the end after log_close): the log the run
// has been writing, through a descriptor held from log_open on and kept
// after log_close, never whatever is at its path by now; before log_open,
// one opened at the log's choice (and kept). -1 when there is none. The
// caller does not close it. Async-signal-safe.
int log_append_fd();
// Opens log_file at the chosen path; says so on the console when it is the
// fallback. 0, or -1 with "Fail to open log file: PATH". Starts the run's
// account of its log.
int log_open();
// A new run's account of the log: nothing failed, nothing written, writes
// open. log_open starts one; so does a benchmark pass standing for a run.
void log_start_run();
void log_close();

// The checked writes: each returns 0, or -1 when the write failed or was
// not made (no log for log_line, writes stopped); a null stream is 0. The first failed write or flush
// of a run is said once, on the console and as a message line
// ("Log write failed: <error>"), and the run goes on.
// On the main thread: text and a newline, flushed, then sync.
int log_line(const char* text);
// On the main thread: whole lines into the log (or a stream standing in
// for it), as the stream buffers them.
int log_printf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// On the main thread: flushes stream.
int log_flush(FILE* stream);
// Any thread, under print_lock: one failure report line (text ends in its
// newline). Not written once the run's log limit is spent, which is said
// once: "Log limit reached: failure lines of this run are no longer logged".
int log_failure_line(FILE* stream, const char* text);

// The calling thread's kernel id (no thread_local: emulated TLS may
// allocate in a signal handler). Async-signal-safe.
pid_t current_tid();

// Where the main thread shows the first failed write or flush of a run,
// "Log write failed: <error>", before it logs that line itself: the status
// page's message ring (set in app/wiring.cpp; the log includes nothing
// above it).
extern void (*show_log_failure)(const char* text);

// True once a write or flush of this run's log has failed: the log may
// have lost lines. Async-signal-safe.
bool log_write_failed();
// No write to the log from now on, then a short bounded wait for writers
// already inside one (not this thread's own), so that what the caller
// writes next with plain system calls is the run's last line.
// Async-signal-safe: for the interrupt handler.
void stop_log_writes();
