// cobalt's records as lines() shows them: "LEVEL text".
#pragma once

#include <string>

namespace cobalt_test {

// Builds the exact record texts that the tests compare with a run's whole log, in order. The
// leading digit is the kernel log level, 6 for information and 3 for errors. sending() adds one to
// the list's size for the newline the control file gets after it: a 300-byte list is logged as 301
// bytes.
inline std::string sending(size_t list_bytes) {
  return "6 cobalt: sending " + std::to_string(list_bytes + 1) + " bytes to kernel...";
}
// The reason must not be null, since a std::string is built from it.
inline std::string update_failed(const char* reason) {
  return std::string("3 cobalt: failed to update package list: ") + reason;
}
inline const std::string UPDATING = "6 cobalt: updating packages list";
inline const std::string RETRYING = "3 cobalt: missing packages.list; retrying";
inline const std::string OPEN_LIST_FAILED = "3 cobalt: unable to open /data/system/packages.list";
inline const std::string OPEN_CONTROL_FAILED = "3 cobalt: unable to open /proc/fs/wrenfs/packages";
inline const std::string READ_FAILED = "3 cobalt: failed while reading from /data/system/packages.list";
inline const std::string WRITE_FAILED = "3 cobalt: failed while writing to /proc/fs/wrenfs/packages";
inline const std::string REFUSED_LIST = "3 cobalt: refusing /data/system/packages.list: not a regular file";
inline const std::string REFUSED_CONTROL = "3 cobalt: refusing /proc/fs/wrenfs/packages: not a regular file";

}  // namespace cobalt_test
