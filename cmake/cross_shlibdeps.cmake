# Read by cpack for a cross build, in place of CPack's own dpkg-shlibdeps run: the library
# dependencies of the updater and of the pack's reader, no stricter than each executable needs. dpkg-shlibdeps cannot tell
# them here: Debian's cross libraries give no symbols files for the C and C++ libraries, and
# their shlibs files name the toolchain's own version.
#
# The executable's version references (objdump -p) say which version nodes of which library
# it needs. Each library belongs to a cross package (libc6-armhf-cross), which stands for the
# device's package without the suffix (libc6). A node's version is the release that brought
# it, as a symbols file lists it (" GLIBC_2.34@GLIBC_2.34 2.34"): the cross package's own
# where it has one, else that of the build machine's package of the same name, since a
# version node is the same release on every architecture. The dependency is on the highest.
include(${CPACK_MTD_UPDATE_PROGRAM_FILE})
set(arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})

execute_process(COMMAND dpkg --print-architecture
                OUTPUT_VARIABLE build_arch OUTPUT_STRIP_TRAILING_WHITESPACE)

# The symbols file of an installed package, empty when it has none.
function(symbols_file_of package result)
  execute_process(COMMAND dpkg-query --control-path ${package} symbols
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(${result} "${path}" PARENT_SCOPE)
endfunction()

# The highest of two package versions; an empty one is none.
function(higher_version first second result)
  set(higher ${first})
  if(first STREQUAL "")
    set(higher ${second})
  elseif(NOT second STREQUAL "")
    execute_process(COMMAND dpkg --compare-versions ${second} gt ${first} RESULT_VARIABLE status)
    if(status EQUAL 0)
      set(higher ${second})
    endif()
  endif()
  set(${result} "${higher}" PARENT_SCOPE)
endfunction()

# The Depends entries for the libraries PROGRAM needs, joined by ", ".
function(library_depends program result)
  execute_process(COMMAND ${CPACK_MTD_UPDATE_OBJDUMP} -p ${program}
                  OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_MTD_UPDATE_OBJDUMP} -p ${program} failed")
  endif()

  # Every library the executable needs, and the version nodes it references in each.
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dump}")
  list(TRANSFORM needed REPLACE "NEEDED +" "")
  string(REPLACE "\n" ";" dump_lines "${dump}")
  foreach(line IN LISTS dump_lines)
    if(line MATCHES "^  required from (.+):$")
      set(library ${CMAKE_MATCH_1})
    elseif(library AND line MATCHES "^    0x[0-9a-f]+ 0x[0-9a-f]+ [0-9]+ (.+)$")
      list(APPEND "nodes_${library}" ${CMAKE_MATCH_1})
    endif()
  endforeach()

  set(packages "")
  foreach(library IN LISTS needed)
    unset(file)
    foreach(dir IN LISTS CPACK_MTD_UPDATE_TARGET_LIB_DIRS)
      if(NOT file AND EXISTS ${dir}/${library})
        set(file ${dir}/${library})
      endif()
    endforeach()
    if(NOT file)
      message(FATAL_ERROR "${library}, needed by ${program}, is in none of "
                          "${CPACK_MTD_UPDATE_TARGET_LIB_DIRS}")
    endif()
    execute_process(COMMAND dpkg-query -S ${file} OUTPUT_VARIABLE owner RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT owner MATCHES "^(([^:,]+)-${arch}-cross): ")
      message(FATAL_ERROR "${file} belongs to no ${arch} cross package: ${owner}")
    endif()
    set(cross_package ${CMAKE_MATCH_1})
    set(package ${CMAKE_MATCH_2})
    list(APPEND packages ${package})
    symbols_file_of(${cross_package} symbols)
    if(NOT symbols)
      symbols_file_of(${package}:${build_arch} symbols)
    endif()

    foreach(node IN LISTS nodes_${library})
      if(NOT symbols)
        message(FATAL_ERROR "no symbols file for ${library} (${cross_package} or "
                            "${package}:${build_arch}) to give the version of ${node}")
      endif()
      string(REPLACE "." "\\." node_pattern "${node}")
      file(STRINGS ${symbols} found REGEX "^ ${node_pattern}@${node_pattern} " LIMIT_COUNT 1)
      if(NOT found MATCHES " ([^ ]+)$")
        message(FATAL_ERROR "${symbols} gives no version for ${node} of ${library}")
      endif()
      higher_version("${minimum_${package}}" ${CMAKE_MATCH_1} minimum_${package})
    endforeach()
  endforeach()

  # One entry per package (libc.so.6 and libm.so.6 are both libc6's), in name order.
  list(REMOVE_DUPLICATES packages)
  list(SORT packages)
  set(depends "")
  foreach(package IN LISTS packages)
    if(minimum_${package} STREQUAL "")
      list(APPEND depends "${package}")
    else()
      list(APPEND depends "${package} (>= ${minimum_${package}})")
    endif()
  endforeach()
  list(JOIN depends ", " depends)
  set(${result} "${depends}" PARENT_SCOPE)
endfunction()

library_depends(${CPACK_MTD_UPDATE_PROGRAM} updater_depends)
set(CPACK_DEBIAN_UPDATER_PACKAGE_DEPENDS "${CPACK_DEBIAN_UPDATER_PACKAGE_DEPENDS}, ${updater_depends}")
library_depends(${CPACK_MTD_UPDATE_PACK_READER} CPACK_DEBIAN_PACK_PACKAGE_DEPENDS)
