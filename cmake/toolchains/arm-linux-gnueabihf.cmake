# 32-bit ARM phones (armeabi-v7a with hardware floating point): static build
# with Debian's g++-arm-linux-gnueabihf; 32-bit pointers, so a 16-byte
# input_event, the size the programs were designed for. time_t and off_t are
# 64-bit: a 32-bit time_t ends in January 2038, and a phone may boot with its
# clock set anywhere. The kernel's input_event keeps its 32-bit time fields
# in this mode.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RAMCHECK_TRIPLE arm-linux-gnueabihf)
set(RAMCHECK_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-static.cmake)
# Every object is built by this one compiler, so GCC's notes on the argument
# passing that changed in GCC 7.1 concern no call here. NEON, as the
# platform builds armeabi-v7a (armv7-a-neon): the memory tests read and
# write 128 bits at a time.
set(CMAKE_CXX_FLAGS_INIT "-mfpu=neon -Wno-psabi -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "-mfpu=neon -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
