// What a stream's OPEN asks for: the service name and its options, read
// from the text the host sends. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>

namespace adbd {

enum class ServiceKind { shell, exec, sync, root, reboot };

struct Service {
  ServiceKind kind;
  bool v2 = false;       // shell_v2 framing: separate outputs and the exit status
  bool pty = false;      // under a terminal
  std::string term;      // TERM for the terminal's programs, when given
  std::string command;   // shell and exec: empty for an interactive shell
  std::string argument;  // reboot: where to ("" for a plain restart)
};

// False for a service this daemon does not offer, or text with a NUL
// inside (one or more trailing NULs end the name).
//   shell:CMD          the plain stream; a terminal only without CMD
//   shell,OPTS:CMD     OPTS among v2, pty, raw, TERM=NAME (others ignored)
//   exec:CMD           no terminal, no framing
//   sync:  root:  reboot:[ARG]
bool parse_service(std::string_view text, Service& out);

}  // namespace adbd
