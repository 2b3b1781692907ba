# 64-bit ARM phones (arm64-v8a): static build with Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(RAMCHECK_TRIPLE aarch64-linux-gnu)
set(RAMCHECK_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-static.cmake)
