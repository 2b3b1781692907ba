#include "service.h"

namespace adbd {

bool parse_service(std::string_view text, Service& out) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.find('\0') != std::string_view::npos) return false;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 1);
  out = {};
  std::string_view options;
  if (const size_t comma = name.find(','); comma != std::string_view::npos) {
    options = name.substr(comma + 1);
    name = name.substr(0, comma);
  }
  if (name == "shell") {
    out.kind = ServiceKind::shell;
    out.command = rest;
    bool pty_given = false;
    while (!options.empty()) {
      const size_t end = options.find(',');
      const std::string_view opt = options.substr(0, end);
      options = end == std::string_view::npos ? std::string_view() : options.substr(end + 1);
      if (opt == "v2") {
        out.v2 = true;
      } else if (opt == "pty" || opt == "raw") {
        out.pty = opt == "pty";
        pty_given = true;
      } else if (opt.substr(0, 5) == "TERM=") {
        out.term = opt.substr(5);
      }
    }
    if (!pty_given) out.pty = out.command.empty();
    return true;
  }
  if (!options.empty()) return false;
  if (name == "exec") {
    out.kind = ServiceKind::exec;
    out.command = rest;
    return true;
  }
  if (name == "reboot") {
    out.kind = ServiceKind::reboot;
    out.argument = rest;
    return true;
  }
  if (!rest.empty()) return false;
  if (name == "sync") {
    out.kind = ServiceKind::sync;
    return true;
  }
  if (name == "root") {
    out.kind = ServiceKind::root;
    return true;
  }
  return false;
}

}  // namespace adbd
