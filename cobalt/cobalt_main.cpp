#include "cobalt_main.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kmsg.h"
#include "package_list.h"

int cobalt_main(int argc, char** argv, RetryWait wait) {
  kmsg_open();
  kmsg_set_level(6);

  bool watch_mode = false;
  int opt;
  while ((opt = getopt(argc, argv, "hw")) != -1) {
    if (opt != 'w') return -1;
    watch_mode = true;
  }

  if (watch_mode) return run_watch_loop(wait);

  const int rc = load_package_list();
  if (rc < 0) kmsg_printf(3, "<3>cobalt: failed to update package list: %s\n", strerror(errno));
  return rc;
}
