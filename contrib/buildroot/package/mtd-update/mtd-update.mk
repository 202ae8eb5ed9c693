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
MTD_UPDATE_CONF_OPTS = -DBUILD_TESTING=OFF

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

$(eval $(cmake-package))
