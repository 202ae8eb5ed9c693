include $(sort $(wildcard $(BR2_EXTERNAL_MTD_UPDATE_PATH)/package/*/*.mk))
