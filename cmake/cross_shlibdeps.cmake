# Read by cpack for a cross build, in place of CPack's own dpkg-shlibdeps run. The target's
# libraries are those of Debian's cross toolchain, whose packages give their own names
# (libc6:armhf, libgcc-s1-armhf-cross); a device has the plain libc6, libgcc-s1, libstdc++6.
# Where they say no version (libstdc++6), the program needs at least the one it was linked
# against: the cross package's, without its "cross" suffix.
set(arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
set(version_format "\${Version}")
include(${CPACK_MTD_UPDATE_PROGRAM_FILE})
set(work ${CPACK_TOPLEVEL_DIRECTORY}/cross-shlibdeps)
file(MAKE_DIRECTORY ${work}/debian)
file(TOUCH ${work}/debian/control)
list(TRANSFORM CPACK_MTD_UPDATE_TARGET_LIB_DIRS PREPEND -l OUTPUT_VARIABLE lib_options)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${arch}
          dpkg-shlibdeps -O ${lib_options} -e ${CPACK_MTD_UPDATE_PROGRAM}
  WORKING_DIRECTORY ${work}
  OUTPUT_VARIABLE found ERROR_VARIABLE error RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT found MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps failed on ${CPACK_MTD_UPDATE_PROGRAM}: ${error}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" found "${found}")
string(REGEX REPLACE ":${arch}|-${arch}-cross" "" found "${found}")
string(REPLACE ", " ";" found "${found}")
set(depends ${CPACK_DEBIAN_PACKAGE_DEPENDS})
foreach(package IN LISTS found)
  if(NOT package MATCHES "[( ]")
    execute_process(COMMAND dpkg-query -W -f=${version_format} ${package}-${arch}-cross
                    OUTPUT_VARIABLE version RESULT_VARIABLE status)
    string(REGEX REPLACE "cross[0-9]+$" "" version "${version}")
    if(NOT status EQUAL 0 OR version STREQUAL "")
      message(FATAL_ERROR "no version for ${package}: ${package}-${arch}-cross is not installed")
    endif()
    string(APPEND package " (>= ${version})")
  endif()
  string(APPEND depends ", ${package}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
