// Watch mode: copies the package list at start and after every replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Runs until a failure and returns its negative status; never returns
// while all goes well.
int run_watch_loop();

// Reads event records from fd into buf, again while interrupted. Returns
// the byte count, at least one record header, or logs the failure and
// returns minus its error number (-EIO when fewer bytes than a header came).
ssize_t read_events(int fd, char* buf, size_t size);

// True when one of the records packed in buf[0, len) says the kernel
// dropped the watch (IN_IGNORED).
bool events_drop_watch(const char* buf, size_t len);
