SUMMARY = "One-shot firmware updater for a raw NAND partition"
DESCRIPTION = "mtd-update writes the image of an update package to a raw NAND partition \
(MTD_UPDATE_PARTITION, mtd5 by default) with the MTD utilities, reads it back and records \
it in the U-Boot environment; mtd-update-pack makes such packages."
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
# The device's partition, by its name under /dev, and how many eraseblocks from its start an
# update erases (the most an image may take). Set them in local.conf or a bbappend, e.g.
# MTD_UPDATE_PARTITION = "mtd7"; update packages must come from an mtd-update-pack of the
# same build.
MTD_UPDATE_PARTITION ?= "mtd5"
MTD_UPDATE_ERASE_BLOCKS ?= "1784"
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DMTD_UPDATE_PARTITION=${MTD_UPDATE_PARTITION} \
                 -DMTD_UPDATE_ERASE_BLOCKS=${MTD_UPDATE_ERASE_BLOCKS}"

# The USB stick handler is the usb install component, which a plain install leaves out.
do_install:append() {
    DESTDIR='${D}' cmake --install '${B}' --component usb
}

PACKAGES =+ "${PN}-ubootenv ${PN}-pack ${PN}-usb"

# On the device: the updater, which drives the MTD utilities, and verifies signed packages
# with the openssl tool once the device holds keys in /etc/mtd-update/keys (without the
# tool such a device refuses every package).
FILES:${PN} = "${sbindir}/mtd-update"
RDEPENDS:${PN} = "mtd-utils"
RRECOMMENDS:${PN} = "${PN}-ubootenv openssl-bin"

# The U-Boot environment scripts, POSIX shell scripts that busybox's shell runs (their names
# end in .bash only because the updater calls them so); the board's /etc/fw_env.config is its
# own, the sample is only an example.
SUMMARY:${PN}-ubootenv = "U-Boot environment scripts for mtd-update"
DESCRIPTION:${PN}-ubootenv = "The scripts mtd-update runs to read, set and remove the \
installed image's checksum in the U-Boot environment, through fw_printenv and fw_setenv."
FILES:${PN}-ubootenv = "${bindir}/mtd_*xenv2*.bash ${docdir}/mtd-update-ubootenv"
RDEPENDS:${PN}-ubootenv = "libubootenv-bin"

# The pack script, a POSIX shell script, and the reader it runs to read a package with the
# updater's own code.
SUMMARY:${PN}-pack = "Makes update packages for mtd-update"
DESCRIPTION:${PN}-pack = "mtd-update-pack copies a firmware image into a folder under its \
MD5 digest and writes the manifest.xml that names it, signed with openssl when given a key; \
it checks a package with the updater's own manifest reader."
FILES:${PN}-pack = "${bindir}/mtd-update-pack ${libexecdir}/mtd-update-pack"
RDEPENDS:${PN}-pack = "coreutils"
# For --sign and --check --key.
RRECOMMENDS:${PN}-pack = "openssl-bin"

# The USB stick handler: installing this package makes the device install the update package
# on any USB stick inserted into it. Its udev rule starts its systemd unit; on a device with
# busybox mdev instead, the line in its examples folder goes into /etc/mdev.conf. Its
# configuration, /etc/default/mtd-update-usb, is the builder's to edit (a bbappend).
SUMMARY:${PN}-usb = "Installs mtd-update packages from USB sticks"
DESCRIPTION:${PN}-usb = "A handler that mounts each file system of a USB stick read-only, \
runs mtd-update in the update package on it, unmounts it and logs one line of what was done; \
it reboots after a successful update when configured to. Started by a udev rule through a \
systemd unit, or by busybox mdev."
FILES:${PN}-usb = "${libexecdir}/mtd-update/usb ${sysconfdir}/default/mtd-update-usb \
                   ${exec_prefix}/lib/udev/rules.d/90-mtd-update-usb.rules \
                   ${exec_prefix}/lib/systemd/system/mtd-update-usb@.service \
                   ${docdir}/mtd-update-usb ${mandir}/man8/mtd-update-usb.8*"
CONFFILES:${PN}-usb = "${sysconfdir}/default/mtd-update-usb"
# mount, logger and flock: the base utilities (busybox's or util-linux's).
RDEPENDS:${PN}-usb = "${PN}"
