# A device's root file system is small. MinSizeRel, the build type of the release and cross
# presets, optimises for size (-Os), drops functions and data nothing calls, and optimises
# across files at link time. Exceptions and their unwind tables stay: the program catches
# std::bad_alloc.
add_compile_options("$<$<CONFIG:MinSizeRel>:-ffunction-sections;-fdata-sections>")
add_link_options("$<$<CONFIG:MinSizeRel>:LINKER:--gc-sections,--as-needed,-O1>")

include(CheckIPOSupported)
check_ipo_supported(RESULT mtd_update_lto_works OUTPUT mtd_update_lto_error LANGUAGES CXX)
if(mtd_update_lto_works)
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_MINSIZEREL ON)
  # GoogleTest's own project, built for cross targets, asks for an older policy.
  set(CMAKE_POLICY_DEFAULT_CMP0069 NEW)
else()
  message(STATUS "No link-time optimisation with this toolchain: ${mtd_update_lto_error}")
endif()
