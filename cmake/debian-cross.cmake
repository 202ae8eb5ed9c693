# Shared by the toolchain files: Debian's cross compiler for MTD_UPDATE_TRIPLET, the
# target's libraries from its multiarch folder, and qemu-user to run what was built.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MTD_UPDATE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MTD_UPDATE_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${MTD_UPDATE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only Boost's header libraries are used, and those are the same for every architecture, so
# the host's package serves. Its config finds boost_headers on its own search, which the
# root path above would confine to the target's folder: both are named here.
file(GLOB _mtd_update_boost_dirs
     /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake/Boost-[0-9]*)
file(GLOB _mtd_update_boost_headers_dirs
     /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake/boost_headers-[0-9]*)
if(_mtd_update_boost_dirs AND _mtd_update_boost_headers_dirs)
  list(GET _mtd_update_boost_dirs -1 _mtd_update_boost_dir)
  list(GET _mtd_update_boost_headers_dirs -1 _mtd_update_boost_headers_dir)
  set(Boost_DIR ${_mtd_update_boost_dir} CACHE PATH "Host's Boost package config")
  set(boost_headers_DIR ${_mtd_update_boost_headers_dir} CACHE PATH "Host's Boost headers config")
endif()

# binfmt_misc may not be mounted, so the emulator is named, with the target's loader and
# libraries under -L.
set(CMAKE_CROSSCOMPILING_EMULATOR ${MTD_UPDATE_QEMU} -L /usr/${MTD_UPDATE_TRIPLET})
