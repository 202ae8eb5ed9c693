# 32-bit ARM devices with hardware floating point: Debian's g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MTD_UPDATE_TRIPLET arm-linux-gnueabihf)
set(MTD_UPDATE_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
