# 32-bit ARM phones (armeabi-v7a with hardware floating point): static build
# with Debian's g++-arm-linux-gnueabihf; 32-bit pointers and time_t, so a
# 16-byte input_event, the size the programs were designed for.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RAMCHECK_TRIPLE arm-linux-gnueabihf)
set(RAMCHECK_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-static.cmake)
# Every object is built by this one compiler, so GCC's notes on the argument
# passing that changed in GCC 7.1 concern no call here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
