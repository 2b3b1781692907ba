# Shared part of the phone toolchains: a static Linux executable from one of
# Debian's cross compilers, run under qemu-user when a test or test discovery
# starts it on the build machine. Set RAMCHECK_TRIPLE and RAMCHECK_QEMU first.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${RAMCHECK_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RAMCHECK_TRIPLE}-g++)

# Headers and libraries from the cross sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${RAMCHECK_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Nothing from the phone's own C library: libc, libstdc++ and pthreads are
# linked in. -static-pie is avoided: a plain static executable is what older
# Android kernels and loaders start without question.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Static executables need no -L sysroot; qemu-user is called directly so no
# binfmt registration on the build machine is needed. The full path, because
# a test that starts a program of the build execs the emulator itself.
find_program(RAMCHECK_QEMU_PATH ${RAMCHECK_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RAMCHECK_QEMU_PATH})
