// Watch mode: copies the package list at start and after every replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The pause between tries while the list or its directory is missing,
// given the seconds to wait. The program sleeps; a test passes its own to
// take each step when it chooses, with the rest of the loop unchanged.
using RetryWait = void (*)(unsigned seconds);
void sleep_before_retry(unsigned seconds);

// Runs until a failure and returns its negative status; never returns
// while all goes well.
int run_watch_loop(RetryWait wait = sleep_before_retry);

// Reads event records from fd into buf, again while interrupted. Returns
// the byte count, at least one record header, or logs the failure and
// returns minus its error number (-EIO when fewer bytes than a header came).
ssize_t read_events(int fd, char* buf, size_t size);

// The loop's two watches: the list's directory, for the list's name, and
// the list file itself. -1 when not (or no longer) watched.
struct ListWatch {
  int dir_wd = -1;
  int file_wd = -1;
  // A new file was made at the list's name and has not been closed after
  // writing yet.
  bool awaiting_close = false;
};

enum class WatchAction {
  NONE,   // nothing that concerns the list
  CHECK,  // copy unless the file at the name is still the one last copied
  COPY,   // watch again and copy
};

// Walks the records packed in buf[0, len) in order: forgets a watch the
// kernel dropped (IN_IGNORED) and notes a new file at the name. Returns the
// strongest action they ask for.
WatchAction take_events(const char* buf, size_t len, ListWatch* watch);
