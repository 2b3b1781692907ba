// Where the daemon runs, and the restart its reboot: service asks for.
// A phone's daemon runs commands as root and restarts the machine on
// request: here that is allowed only inside the emulated phone's guest or
// as the first process of the throw-away sandbox (tools/sandbox/sandbox.sh),
// where the kernel turns a restart into the end of that first process.
#pragma once

namespace adbd {

enum class Place { guest, sandbox, elsewhere };

// The guest: its initramfs holds /.ramcheck-emu-guest. The sandbox: this is
// process 1 of its PID namespace, over a root marked /.ramcheck-sandbox.
Place current_place();
const char* place_name(Place p);

// Flushes the file systems and restarts; returns only when refused
// (elsewhere) or when the kernel said no: -1.
int request_restart();

}  // namespace adbd
