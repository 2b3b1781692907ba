#include "restart.h"

#include <sys/reboot.h>
#include <unistd.h>

namespace adbd {

namespace {

// Made by tools/pylib/emulib/guest.py and tools/sandbox/sandbox.sh.
constexpr char GUEST_MARK[] = "/.ramcheck-emu-guest";
constexpr char SANDBOX_MARK[] = "/.ramcheck-sandbox";

}  // namespace

Place current_place() {
  if (access(GUEST_MARK, F_OK) == 0) return Place::guest;
  if (getpid() == 1 && access(SANDBOX_MARK, F_OK) == 0) return Place::sandbox;
  return Place::elsewhere;
}

const char* place_name(Place p) {
  switch (p) {
    case Place::guest:
      return "the emulated phone's guest";
    case Place::sandbox:
      return "the sandbox";
    case Place::elsewhere:
      break;
  }
  return "neither the guest nor the sandbox";
}

int request_restart() {
  if (current_place() == Place::elsewhere) return -1;
  sync();
  return reboot(RB_AUTOBOOT);
}

}  // namespace adbd
