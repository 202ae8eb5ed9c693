# `cpack -G DEB` in a build folder makes the Debian package of that build's architecture:
# what install() puts under the prefix, plus the copyright file and the changelog, which only
# the package holds (component deb, left out of a plain `cmake --install`).
set(mtd_update_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
set(mtd_update_deb_dir ${PROJECT_SOURCE_DIR}/cmake/deb)

# The changelog's first entry names the version the package carries: a release bumps both.
file(STRINGS ${mtd_update_deb_dir}/changelog mtd_update_changelog_head LIMIT_COUNT 1)
if(NOT mtd_update_changelog_head MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/deb/changelog starts with \"${mtd_update_changelog_head}\", "
                      "not version ${PROJECT_VERSION}")
endif()
# Debian wants it compressed at the highest level and without a time stamp (-n).
set(mtd_update_changelog_gz ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${mtd_update_changelog_gz}
                   COMMAND gzip -9nc ${mtd_update_deb_dir}/changelog > ${mtd_update_changelog_gz}
                   DEPENDS ${mtd_update_deb_dir}/changelog VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${mtd_update_changelog_gz})

install(FILES ${mtd_update_deb_dir}/copyright ${mtd_update_changelog_gz}
        DESTINATION ${mtd_update_doc_dir} COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_CONTACT "mtd-update developers <mtd-update@example.org>")
set(CPACK_STRIP_FILES ON)
# Everything installed without a component, and the package's own files.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS mtd-utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[one-shot firmware updater for raw NAND partition /dev/mtd5
mtd-update is started in the folder of an update package: a manifest.xml and
the image it names, whose file name is its own MD5 digest. It verifies the
image, erases and rewrites /dev/mtd5 with the MTD utilities, reads the
partition back and records the image's checksum in the device's U-Boot
environment; an image already recorded is not written again. mtd-update-pack
makes such packages.
.
On the device mtd-update also needs the environment scripts
mtd_dumpxenv2.bash, mtd_setxenv2str.bash and mtd_unsetxenv2.bash on PATH.
They are not in Debian: the device's vendor provides them.]=])

# The package's architecture is the compiler's target, not the build machine's.
find_program(MTD_UPDATE_DPKG_ARCHITECTURE dpkg-architecture)
if(MTD_UPDATE_DPKG_ARCHITECTURE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE mtd_update_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${MTD_UPDATE_DPKG_ARCHITECTURE} -t${mtd_update_triplet} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(CMAKE_CROSSCOMPILING)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cross_shlibdeps.cmake)
  list(TRANSFORM CMAKE_FIND_ROOT_PATH APPEND /lib OUTPUT_VARIABLE CPACK_MTD_UPDATE_TARGET_LIB_DIRS)
  set(CPACK_MTD_UPDATE_PROGRAM_FILE ${CMAKE_BINARY_DIR}/cpack_program.cmake)
  file(GENERATE OUTPUT ${CPACK_MTD_UPDATE_PROGRAM_FILE}
       CONTENT "set(CPACK_MTD_UPDATE_PROGRAM \"$<TARGET_FILE:mtd-update>\")\n")
endif()

include(CPack)
