// A shell or exec stream's process: the device's shell running a command
// (or reading commands), with its standard streams on pipes or under a
// terminal. Its descriptors are non-blocking and close on exec.
#pragma once

#include <sys/types.h>

#include "service.h"

namespace adbd {

struct ChildFds {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its output (and errors, unless err is given)
  int err = -1;  // its errors apart: shell_v2 without a terminal only
};

// SHELL is the shell's path. The process leads a session of its own, so
// the stream's end can hang up all of it. 0, or -1 with errno.
int spawn_child(const Service& service, const char* shell, ChildFds& out);

// The shell a command runs with: the phone's /system/bin/sh, else /bin/sh.
const char* default_shell();

}  // namespace adbd
