// adbd: the emulated phone's daemon of the adb wire protocol, over TCP.
//
//   adbd [--address ADDR] [--port N] [--props FILE] [--product P] [--model M]
//        [--device D] [--auth-never] [--shell PATH]
//
// Listens on ADDR:N (default 127.0.0.1:5555; port 0: any free one, noted on
// standard error) as a phone's daemon: the banner carries the product,
// model and device (taken from FILE's ro.product.* lines and the options,
// in the order given), and the services shell:, exec:, sync:, root: and
// reboot:. --auth-never asks each host for authentication and accepts no
// answer, so the host lists the phone as unauthorized. It runs only in the
// emulated phone's guest or as the first process of the sandbox, since its
// commands run as root and reboot: restarts the machine.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "../guest_note.h"
#include "daemon.h"
#include "restart.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: adbd [--address ADDR] [--port N] [--props FILE] [--product P] [--model M] [--device D]\n"
          "            [--auth-never] [--shell PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  adbd::Options o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool has_value = i + 1 < argc;
    if (!strcmp(a, "--auth-never")) {
      o.auth_never = true;
    } else if (!has_value) {
      return usage();
    } else if (!strcmp(a, "--address")) {
      o.address = argv[++i];
    } else if (!strcmp(a, "--port")) {
      const char* v = argv[++i];
      auto [end, ec] = std::from_chars(v, v + strlen(v), o.port);
      if (ec != std::errc() || *end) return usage();
    } else if (!strcmp(a, "--props")) {
      if (adbd::read_properties(argv[++i], o.props) != 0) {
        fprintf(stderr, "adbd: cannot read %s: %s\n", argv[i], strerror(errno));
      }
    } else if (!strcmp(a, "--product")) {
      o.props.product = argv[++i];
    } else if (!strcmp(a, "--model")) {
      o.props.model = argv[++i];
    } else if (!strcmp(a, "--device")) {
      o.props.device = argv[++i];
    } else if (!strcmp(a, "--shell")) {
      o.shell = argv[++i];
    } else {
      return usage();
    }
  }
  const adbd::Place place = adbd::current_place();
  if (place == adbd::Place::elsewhere) {
    fprintf(stderr,
            "adbd: %s: not started (its commands run as root and reboot: restarts the machine); run it in the\n"
            "emulated phone (tools/emu/emu) or as tools/sandbox/sandbox.sh -- %s ...\n",
            adbd::place_name(place), argv[0]);
    return 2;
  }
  // The processes' standard streams are dup2()ed to 0-2: those must exist.
  int fd;
  while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= 2) {
  }
  if (fd > 2) close(fd);
  guest::note("adbd: in %s, as %s (features %.*s)", adbd::place_name(place), o.props.model.c_str(),
              int(adbd::FEATURES.size()), adbd::FEATURES.data());
  return adbd::serve(o) == 0 ? 0 : 1;
}
