// CMake writes ramcheck_build_id.h into the build tree on every build
// (cmake/build-id.cmake); a build without it, such as a platform tree's,
// may define RAMCHECK_BUILD_ID itself or gets "unknown".
#include "core/build_id.h"

#if __has_include("ramcheck_build_id.h")
#include "ramcheck_build_id.h"
#endif
#ifndef RAMCHECK_BUILD_ID
#define RAMCHECK_BUILD_ID "unknown"
#endif

const char* build_id() { return RAMCHECK_BUILD_ID; }
