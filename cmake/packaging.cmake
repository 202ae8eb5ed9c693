# `cpack -G DEB` in a build folder makes one Debian package per install component, each for
# where it runs:
#   updater  -> mtd-update, the device's updater and its page, for the build's architecture;
#   ubootenv -> mtd-update-ubootenv, the environment scripts and a sample configuration;
#   pack     -> mtd-update-pack, the workstation's pack script, the reader it runs (the
#               updater's own manifest reader and image checks) and its page, for the
#               build's architecture too: the reader is compiled.
#   usb      -> mtd-update-usb, the USB stick handler, its configuration and the glue that
#               starts it, for any;
#   mender   -> mtd-update-mender, the mender client's update module and its configuration,
#               for any.
# Each package also holds the copyright file and the changelog in its own doc folder; those
# rules are left out of a plain `cmake --install`.
set(mtd_update_deb_dir ${PROJECT_SOURCE_DIR}/cmake/deb)

# The changelog's first entry names the version the packages carry: a release bumps both.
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

set(CPACK_COMPONENTS_ALL updater ubootenv pack usb mender)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_DEBIAN_UBOOTENV_PACKAGE_NAME ${PROJECT_NAME}-ubootenv)
set(CPACK_DEBIAN_PACK_PACKAGE_NAME ${PROJECT_NAME}-pack)
set(CPACK_DEBIAN_USB_PACKAGE_NAME ${PROJECT_NAME}-usb)
set(CPACK_DEBIAN_MENDER_PACKAGE_NAME ${PROJECT_NAME}-mender)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  install(FILES ${mtd_update_deb_dir}/copyright ${mtd_update_changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
# A default only: `-DCPACK_PACKAGE_CONTACT=...` names whoever builds the packages.
set(CPACK_PACKAGE_CONTACT "mtd-update developers <mtd-update@example.org>"
    CACHE STRING "Maintainer of the Debian packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The package's architecture is the compiler's target, not the build machine's.
find_program(MTD_UPDATE_DPKG_ARCHITECTURE dpkg-architecture)
if(MTD_UPDATE_DPKG_ARCHITECTURE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE mtd_update_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${MTD_UPDATE_DPKG_ARCHITECTURE} -t${mtd_update_triplet} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# The updater cannot tell an installed image without the environment scripts, so it depends
# on them: mtd-update-ubootenv's, or a builder's own package of scripts that keeps to their
# interface and provides the virtual package mtd-update-environment.
set(mtd_update_environment ${PROJECT_NAME}-environment)
set(CPACK_DEBIAN_UPDATER_PACKAGE_DEPENDS
    "mtd-utils, ${CPACK_DEBIAN_UBOOTENV_PACKAGE_NAME} | ${mtd_update_environment}")
# openssl verifies signed packages; a device without trusted keys never runs it.
set(CPACK_DEBIAN_UPDATER_PACKAGE_RECOMMENDS openssl)
# The partition is the build's.
string(CONFIGURE [=[one-shot firmware updater for raw NAND partition /dev/@MTD_UPDATE_PARTITION@
mtd-update is started in the folder of an update package: a manifest.xml and
the image it names, whose file name is its own MD5 digest. It verifies the
image, erases and rewrites /dev/@MTD_UPDATE_PARTITION@ with the MTD utilities, reads the
partition back and records the image's checksum in the device's U-Boot
environment; an image already recorded is not written again. With trusted
public keys in /etc/mtd-update/keys it takes only packages whose signature
one of them verifies, through openssl.
.
This package is for the device. The environment scripts it runs come with
mtd-update-ubootenv, or with a package of the device's own that provides
mtd-update-environment; update packages are made with mtd-update-pack.]=]
       CPACK_DEBIAN_UPDATER_DESCRIPTION @ONLY)

set(CPACK_DEBIAN_UBOOTENV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_UBOOTENV_PACKAGE_DEPENDS libubootenv-tool)
set(CPACK_DEBIAN_UBOOTENV_PACKAGE_PROVIDES ${mtd_update_environment})
set(CPACK_DEBIAN_UBOOTENV_DESCRIPTION [=[U-Boot environment scripts for mtd-update
The scripts mtd-update runs to read, set and remove the installed image's
checksum in the device's U-Boot environment, through fw_printenv and
fw_setenv. A sample fw_env.config is in the package's examples folder; the
device's own /etc/fw_env.config is never replaced.]=])

set(CPACK_DEBIAN_PACK_PACKAGE_SECTION utils)
# openssl signs packages (--sign) and checks their signatures (--check --key).
set(CPACK_DEBIAN_PACK_PACKAGE_RECOMMENDS openssl)
set(CPACK_DEBIAN_PACK_DESCRIPTION [=[makes update packages for mtd-update
mtd-update-pack copies a firmware image into a folder under its MD5 digest,
padded to whole flash pages if asked, checks the copy, and writes the
manifest.xml that names it: the update package the device's mtd-update
installs, signed with openssl when given a private key. It checks a finished
package with the updater's own manifest reader and image checks, built into a
small reader beside the script.]=])

set(CPACK_DEBIAN_USB_PACKAGE_ARCHITECTURE all)
# flock (util-linux) and logger (bsdutils) are essential; mount is not.
set(CPACK_DEBIAN_USB_PACKAGE_DEPENDS "${CPACK_DEBIAN_UPDATER_PACKAGE_NAME}, mount")
# Its /etc/default file is the builder's to edit: dpkg keeps the edits on upgrades.
set(CPACK_DEBIAN_USB_PACKAGE_CONTROL_EXTRA ${mtd_update_deb_dir}/usb/conffiles)
set(CPACK_DEBIAN_USB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_USB_DESCRIPTION [=[installs mtd-update packages from USB sticks
A handler that mounts each file system of a USB stick read-only, runs
mtd-update in the update package on it, unmounts it and logs one line of
what was done; it reboots after a successful update when configured to.
Started by a udev rule through a systemd unit, one update at a time, or by
busybox mdev with the line in the package's examples folder.
.
Installing this package makes the device install update packages from any
USB stick inserted into it.]=])

set(CPACK_DEBIAN_MENDER_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_MENDER_PACKAGE_DEPENDS ${CPACK_DEBIAN_UPDATER_PACKAGE_NAME})
# The client that runs the module; a device may carry its own build of it, not Debian's.
set(CPACK_DEBIAN_MENDER_PACKAGE_ENHANCES mender-client)
set(CPACK_DEBIAN_MENDER_PACKAGE_CONTROL_EXTRA ${mtd_update_deb_dir}/mender/conffiles)
set(CPACK_DEBIAN_MENDER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_MENDER_DESCRIPTION [=[Mender update module that installs mtd-update packages
The update module of type mtd-update for the Mender client: it runs mtd-update
in the files of a module-image artifact, an update package made by
mtd-update-pack, and reports the updater's outcome to the client, which
reports it to the Mender server. It asks the client to reboot after an image
was written, configurable in /etc/default/mtd-update-mender.
.
Installing this package lets a Mender server deploy mtd-update packages to
the device.]=])

if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps knows no cross libraries' versions: the updater's library dependencies
  # are read from its versioned symbols when cpack runs.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cross_shlibdeps.cmake)
  set(CPACK_MTD_UPDATE_OBJDUMP ${CMAKE_OBJDUMP})
  set(CPACK_MTD_UPDATE_TARGET_LIB_DIRS ${CMAKE_FIND_ROOT_PATH})
  list(TRANSFORM CPACK_MTD_UPDATE_TARGET_LIB_DIRS APPEND /lib)
  set(CPACK_MTD_UPDATE_PROGRAM_FILE ${CMAKE_BINARY_DIR}/cpack_program.cmake)
  file(GENERATE OUTPUT ${CPACK_MTD_UPDATE_PROGRAM_FILE}
       CONTENT "set(CPACK_MTD_UPDATE_PROGRAM \"$<TARGET_FILE:mtd-update>\")
set(CPACK_MTD_UPDATE_PACK_READER \"$<TARGET_FILE:read-package>\")\n")
else()
  set(CPACK_DEBIAN_UPDATER_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACK_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
