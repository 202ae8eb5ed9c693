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
# the host's serve; the root path above would confine the search to the target's folder.
set(MTD_UPDATE_BOOST_INCLUDE_DIR /usr/include CACHE PATH "Folder that holds Boost's headers")

# binfmt_misc may not be mounted, so the emulator is named, with the target's loader and
# libraries under -L.
set(CMAKE_CROSSCOMPILING_EMULATOR ${MTD_UPDATE_QEMU} -L /usr/${MTD_UPDATE_TRIPLET})
