# 64-bit ARM devices: Debian's g++-aarch64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MTD_UPDATE_TRIPLET aarch64-linux-gnu)
set(MTD_UPDATE_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
