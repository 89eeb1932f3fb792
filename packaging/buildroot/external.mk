# SPDX-License-Identifier: MIT
include $(sort $(wildcard $(BR2_EXTERNAL_CMDMSQ_PATH)/package/*/*.mk))
