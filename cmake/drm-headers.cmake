# The kernel's mode-setting uapi headers (<drm/drm.h>, <drm/drm_mode.h>).
# The cross toolchains' kernel headers carry them; Debian's native kernel
# headers leave them to the mode-setting library's package, which the
# programs must not use. The headers are the same on every architecture
# (they take their types from <linux/types.h> and <asm/ioctl.h>), so a
# native build borrows the drm/ folder of an installed cross toolchain.
include(CheckIncludeFileCXX)
check_include_file_cxx(drm/drm_mode.h RAMCHECK_HAVE_DRM_HEADERS)
set(RAMCHECK_DRM_INCLUDE "")
if(NOT RAMCHECK_HAVE_DRM_HEADERS)
  find_path(RAMCHECK_DRM_PARENT drm/drm_mode.h
    PATHS /usr/aarch64-linux-gnu/include /usr/arm-linux-gnueabihf/include
    NO_DEFAULT_PATH)
  if(NOT RAMCHECK_DRM_PARENT)
    message(FATAL_ERROR "no kernel mode-setting headers (drm/drm_mode.h): install linux-libc-dev-arm64-cross "
                        "(tools/install-deps.sh does)")
  endif()
  set(RAMCHECK_DRM_INCLUDE ${CMAKE_BINARY_DIR}/uapi)
  file(MAKE_DIRECTORY ${RAMCHECK_DRM_INCLUDE})
  file(CREATE_LINK ${RAMCHECK_DRM_PARENT}/drm ${RAMCHECK_DRM_INCLUDE}/drm SYMBOLIC)
  message(STATUS "kernel mode-setting headers: ${RAMCHECK_DRM_PARENT}/drm")
endif()
