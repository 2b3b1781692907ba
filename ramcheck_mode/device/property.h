// System property access through the platform's getprop and setprop tools.
#pragma once

inline constexpr int PROP_VALUE_MAX = 92;

// How long a tool may take before it is killed and the call fails: a
// property service that hangs must not hold the program with the thermal
// service stopped. Tests shorten it.
inline constexpr int PROPERTY_TOOL_LIMIT_MS = 5000;
extern int property_tool_limit_ms;

// value must hold PROP_VALUE_MAX bytes. Returns the value's length; an empty
// value is replaced by dflt (cut to 91 characters) unless dflt is null.
// -1 (value empty, or dflt) when getprop could not be run, did not end
// normally or in time, said on standard error as
// "Fail to run /system/bin/getprop: ...".
int get_property(const char* key, char* value, const char* dflt);
// 0 on success, negative on failure. A tool that cannot be run, fails, is
// killed or does not end in time is said on standard error and in the log
// (through the stream while it is open, else in the run's own log):
// "Fail to run /system/bin/setprop: ctl.start thermal-engine: exit status 3".
int set_property(const char* key, const char* value);
// set_property for a signal handler, which may have interrupted any thread
// inside the C library: _Fork, execve, waitpid, nanosleep and kill only, no
// allocation, no stdio; the failure line goes to the run's own log with
// plain writes. The same result as set_property.
int set_property_in_handler(const char* key, const char* value);
