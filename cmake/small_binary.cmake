# A device's root file system is small. MinSizeRel, the build type of the release and cross
# presets, optimises for size (-Os, or -Oz below), drops functions and data nothing calls,
# and optimises across files at link time. Exceptions and their unwind tables stay: the program catches
# std::bad_alloc.
add_compile_options("$<$<CONFIG:MinSizeRel>:-ffunction-sections;-fdata-sections>")
add_link_options("$<$<CONFIG:MinSizeRel>:LINKER:--gc-sections,--as-needed,-O1>")

# GCC 12's -Oz weighs size alone where -Os still weighs speed (calls in place of inline
# copies, smaller instructions); a compiler without it keeps -Os. Calls into the shared
# libraries go through the GOT: with every symbol bound at start (-z now, cmake/hardening.cmake)
# the PLT's stubs only add a jump. Both also at the link, where link-time optimisation
# compiles the code again.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-Oz mtd_update_oz_works)
if(mtd_update_oz_works)
  add_compile_options("$<$<CONFIG:MinSizeRel>:-Oz>")
  add_link_options("$<$<CONFIG:MinSizeRel>:-Oz>")
endif()
add_compile_options("$<$<CONFIG:MinSizeRel>:-fno-plt>")
add_link_options("$<$<CONFIG:MinSizeRel>:-fno-plt>")

include(CheckIPOSupported)
check_ipo_supported(RESULT mtd_update_lto_works OUTPUT mtd_update_lto_error LANGUAGES CXX)
if(mtd_update_lto_works)
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_MINSIZEREL ON)
  # GoogleTest's own project, built for cross targets, asks for an older policy.
  set(CMAKE_POLICY_DEFAULT_CMP0069 NEW)
else()
  message(STATUS "No link-time optimisation with this toolchain: ${mtd_update_lto_error}")
endif()

# A position-independent executable has every pointer it holds in its data adjusted at
# start: 24 bytes of relocation for each on 64-bit targets. Packed (DT_RELR, GNU ld 2.38 with
# glibc 2.36) they take a bitmap of a few words; the linker packs them only against a C
# library whose loader reads them, and the flag is left out where the linker lacks it or
# ignores it with a warning (GNU ld 2.40 for 32-bit ARM).
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS LINKER:-z,pack-relative-relocs)
check_cxx_source_compiles("int main() { return 0; }" mtd_update_relr_works
                          FAIL_REGEX "pack-relative-relocs")
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(mtd_update_relr_works)
  add_link_options("$<$<CONFIG:MinSizeRel>:LINKER:-z,pack-relative-relocs>")
endif()
