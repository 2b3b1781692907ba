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

// The loop's watches: the directory above the list's, for the directory's
// name; the list's directory, for the list's name and its own move; the
// list file itself. -1 when not (or no longer) watched.
struct ListWatch {
  int parent_wd = -1;
  int dir_wd = -1;
  int file_wd = -1;
  // A new file was made at the list's name and has not been closed after
  // writing yet.
  bool awaiting_close = false;
};

enum class WatchAction {
  NONE,   // nothing that concerns the list
  CHECK,  // watch again and copy unless the directory and the file at the
          // path are still the ones last copied
  COPY,   // watch again and copy
};

// Walks the records packed in buf[0, len) in order: forgets a watch the
// kernel dropped (IN_IGNORED), notes a new file at the name and a directory
// moved, deleted or put at its name. Returns the strongest action they ask
// for.
WatchAction take_events(const char* buf, size_t len, ListWatch* watch);
