################################################################################
#
# cmdmsq
#
################################################################################

# SPDX-License-Identifier: MIT
# Built from the checkout that holds this br2-external tree, at the version
# its project() names.
CMDMSQ_SITE = $(realpath $(BR2_EXTERNAL_CMDMSQ_PATH)/../..)
CMDMSQ_VERSION = $(shell sed -n 's/^project.CmdMSQ VERSION \([0-9.]*\).*/\1/p' $(CMDMSQ_SITE)/CMakeLists.txt)
CMDMSQ_SITE_METHOD = local
# build/ holds the checkout's own builds (and, in its test, this very
# Buildroot output): never copy it into the package's build directory.
CMDMSQ_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude=/build
CMDMSQ_LICENSE = MIT
CMDMSQ_LICENSE_FILES = LICENSE
CMDMSQ_INSTALL_STAGING = YES
# Shared or static library as the configuration says (BUILD_SHARED_LIBS):
# it is for the device's other programs. The tools link the module's
# objects either way and need only the C library.

$(eval $(cmake-package))

# legal-info copies a local package's site again, with the VCS exclusions
# alone: build/ would be archived too, this output with it.
cmdmsq-legal-info: RSYNC_VCS_EXCLUSIONS += $(CMDMSQ_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS)
