// The call numbers /proc/PID/syscall shows for the calls the tests wait in.
// Under a user-mode emulator the kernel sees the emulator's own calls,
// numbered for the build machine rather than the target.
#pragma once

#include <sys/syscall.h>

namespace cobalt_test {

#if defined(COBALT_TEST_EMULATED)
constexpr long NR_READ = COBALT_TEST_HOST_NR_READ;
constexpr long NR_WRITE = COBALT_TEST_HOST_NR_WRITE;
constexpr long NR_WRITEV = COBALT_TEST_HOST_NR_WRITEV;
#else
constexpr long NR_READ = SYS_read;
constexpr long NR_WRITE = SYS_write;
constexpr long NR_WRITEV = SYS_writev;
#endif

// False when the build machine's numbers are unknown: tests that watch a
// process's state then skip.
constexpr bool CALL_STATE_VISIBLE = NR_READ >= 0 && NR_WRITE >= 0 && NR_WRITEV >= 0;

}  // namespace cobalt_test
