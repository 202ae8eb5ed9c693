################################################################################
#
# mtd-update
#
################################################################################

# Built from the clone that holds this external tree
# (make BR2_EXTERNAL=/path/to/mtd-update/contrib/buildroot ...).
MTD_UPDATE_VERSION = 1.0
MTD_UPDATE_SITE = $(BR2_EXTERNAL_MTD_UPDATE_PATH)/../..
MTD_UPDATE_SITE_METHOD = local
MTD_UPDATE_LICENSE = MIT
MTD_UPDATE_LICENSE_FILES = cmake/deb/copyright
MTD_UPDATE_DEPENDENCIES = boost

# Buildroot's cmake-package already passes its toolchain file (CMAKE_SYSROOT and the
# CMAKE_FIND_ROOT_PATH_MODE_* settings), -DCMAKE_INSTALL_PREFIX=/usr and the Unix Makefiles
# generator, and installs with make DESTDIR=$(TARGET_DIR) install.
MTD_UPDATE_CONF_OPTS = -DBUILD_TESTING=OFF \
	-DMTD_UPDATE_PARTITION=$(call qstrip,$(BR2_PACKAGE_MTD_UPDATE_PARTITION)) \
	-DMTD_UPDATE_ERASE_BLOCKS=$(BR2_PACKAGE_MTD_UPDATE_ERASE_BLOCKS)

# The environment scripts and their sample are the ubootenv install component; without
# them only the updater, the pack script and the pages stay.
ifneq ($(BR2_PACKAGE_MTD_UPDATE_UBOOTENV),y)
define MTD_UPDATE_REMOVE_UBOOTENV
	rm -f $(TARGET_DIR)/usr/bin/mtd_dumpxenv2.bash \
		$(TARGET_DIR)/usr/bin/mtd_setxenv2str.bash \
		$(TARGET_DIR)/usr/bin/mtd_unsetxenv2.bash
	rm -rf $(TARGET_DIR)/usr/share/doc/mtd-update-ubootenv
endef
MTD_UPDATE_POST_INSTALL_TARGET_HOOKS += MTD_UPDATE_REMOVE_UBOOTENV
endif

# The USB stick handler is the usb install component, which a plain install leaves out: the
# handler, its configuration in /etc/default, the udev rule and systemd unit that start it,
# and the mdev line, which goes first in /etc/mdev.conf (busybox installs that file first).
ifeq ($(BR2_PACKAGE_MTD_UPDATE_USB),y)
define MTD_UPDATE_INSTALL_USB
	DESTDIR=$(TARGET_DIR) $(BR2_CMAKE) --install $(MTD_UPDATE_BUILDDIR) --component usb
endef
MTD_UPDATE_POST_INSTALL_TARGET_HOOKS += MTD_UPDATE_INSTALL_USB
ifeq ($(BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_MDEV),y)
MTD_UPDATE_DEPENDENCIES += busybox
define MTD_UPDATE_INSTALL_MDEV_LINE
	line=$$(grep -v '^#' $(TARGET_DIR)/usr/share/doc/mtd-update-usb/examples/mdev.conf); \
	conf=$(TARGET_DIR)/etc/mdev.conf; \
	if ! grep -qxFe "$$line" $$conf 2>/dev/null; then \
		{ printf '%s\n' "$$line"; [ ! -e $$conf ] || cat $$conf; } >$$conf.new && \
		mv $$conf.new $$conf; \
	fi
endef
MTD_UPDATE_POST_INSTALL_TARGET_HOOKS += MTD_UPDATE_INSTALL_MDEV_LINE
endif
endif

$(eval $(cmake-package))
