// System property access through the platform's getprop and setprop tools.
#pragma once

inline constexpr int PROP_VALUE_MAX = 92;

// value must hold PROP_VALUE_MAX bytes. Returns the value's length; an empty
// value is replaced by dflt (cut to 91 characters) unless dflt is null.
// -1 (value empty, or dflt) when getprop could not be run or did not end
// normally, said on standard error as "Fail to run /system/bin/getprop: ...".
int get_property(const char* key, char* value, const char* dflt);
// 0 on success, negative on failure.
int set_property(const char* key, const char* value);
// set_property for a signal handler, which may have interrupted any thread
// inside the C library: _Fork, execve and waitpid only, no allocation, no
// stdio. The same result as set_property.
int set_property_in_handler(const char* key, const char* value);
