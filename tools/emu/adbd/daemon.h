// The daemon: a TCP listener and one event loop over every connection, its
// streams and their processes and files.
#pragma once

#include <cstdint>
#include <string>

#include "banner.h"

namespace adbd {

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 5555;
  Properties props;
  bool auth_never = false;  // ask for AUTH and accept no answer: the host sees "unauthorized"
  std::string shell;        // empty: default_shell()
};

// Runs until killed; returns -1 when it cannot listen (the reason noted).
int serve(const Options& options);

}  // namespace adbd
