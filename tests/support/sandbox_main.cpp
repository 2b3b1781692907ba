// Main of the test binaries that touch the system's fixed paths (/sys,
// /cache, /proc, /dev ...). They run only as the first process of the
// sandbox of tools/sandbox/sandbox.sh, never on the machine itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--gtest_list_tests") == 0) {
      testing::InitGoogleTest(&argc, argv);
      return RUN_ALL_TESTS();
    }
  }
  struct stat st;
  if (getpid() != 1 || stat("/.ramcheck-sandbox", &st) != 0) {
    fprintf(stderr,
            "%s: refusing to run outside the sandbox; run it as\n"
            "  tools/sandbox/sandbox.sh -- %s\n",
            argv[0], argv[0]);
    return 2;
  }
  setenv("RAMCHECK_SANDBOX_PID1", "1", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
