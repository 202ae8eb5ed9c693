SUMMARY = "One-shot firmware updater for the raw NAND partition /dev/mtd5"
DESCRIPTION = "mtd-update writes the image of an update package to /dev/mtd5 with the \
MTD utilities, reads it back and records it in the U-Boot environment; mtd-update-pack \
makes such packages."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://cmake/deb/copyright;md5=401b707e811b73390cd3b7c2e9877d88"

# Built from a clone of the repository; in local.conf:
#   INHERIT += "externalsrc"
#   EXTERNALSRC:pn-mtd-update = "/path/to/mtd-update"
# or set SRC_URI (and S) to where the sources are published.
SRC_URI = ""

DEPENDS = "boost"

inherit cmake

# The same invocation as the project's sysroot build test: cmake.bbclass gives the toolchain
# file (CMAKE_SYSROOT, CMAKE_FIND_ROOT_PATH_MODE_*) and -DCMAKE_INSTALL_PREFIX=/usr;
# DESTDIR=${D} install follows.
OECMAKE_GENERATOR = "Unix Makefiles"
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF"

PACKAGES =+ "${PN}-ubootenv ${PN}-pack"

# On the device: the updater, which drives the MTD utilities, and verifies signed packages
# with the openssl tool once the device holds keys in /etc/mtd-update/keys (without the
# tool such a device refuses every package).
FILES:${PN} = "${sbindir}/mtd-update"
RDEPENDS:${PN} = "mtd-utils"
RRECOMMENDS:${PN} = "${PN}-ubootenv openssl-bin"

# The U-Boot environment scripts, POSIX shell scripts that busybox's shell runs (their names
# end in .bash only because the updater calls them so); the board's /etc/fw_env.config is its
# own, the sample is only an example.
FILES:${PN}-ubootenv = "${bindir}/mtd_*xenv2*.bash ${docdir}/mtd-update-ubootenv"
RDEPENDS:${PN}-ubootenv = "libubootenv-bin"

# The pack script, a POSIX shell script, and the reader it runs to read a package with the
# updater's own code.
FILES:${PN}-pack = "${bindir}/mtd-update-pack ${libexecdir}/mtd-update-pack"
RDEPENDS:${PN}-pack = "coreutils"
# For --sign and --check --key.
RRECOMMENDS:${PN}-pack = "openssl-bin"
