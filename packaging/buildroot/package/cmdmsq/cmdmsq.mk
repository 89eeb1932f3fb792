################################################################################
#
# cmdmsq
#
################################################################################

# A release: its tarball (made from the tag with "git archive
# --prefix=gsm_MSQ-$(CMDMSQ_VERSION)/") from the site that holds it, its
# sha256 in cmdmsq.hash. Name your site here (BR2_PRIMARY_SITE, when set,
# is tried first, as for any package) and add the tarball's sha256 line.
# Or take the git tag instead (the tag as the version, no hash needed):
#   CMDMSQ_VERSION = v1.4.0
#   CMDMSQ_SITE = https://git.example.com/gsm_MSQ.git
#   CMDMSQ_SITE_METHOD = git
CMDMSQ_VERSION = 1.4.0
CMDMSQ_SOURCE = gsm_MSQ-$(CMDMSQ_VERSION).tar.gz
CMDMSQ_SITE = https://releases.example.com/gsm_MSQ
CMDMSQ_LICENSE = MIT
CMDMSQ_LICENSE_FILES = LICENSE
CMDMSQ_CPE_ID_VENDOR = gsm_msq_project
CMDMSQ_CPE_ID_PRODUCT = gsm_msq
CMDMSQ_INSTALL_STAGING = YES
# The device gets what runs (the tools and the shared library); the
# staging everything, the header, static library, .pc and CMake package
# included. The tools link the module's objects and need only the C
# library, whatever kind of library is built.
CMDMSQ_INSTALL_TARGET_OPTS = --component runtime
ifeq ($(BR2_SHARED_STATIC_LIBS),y)
CMDMSQ_CONF_OPTS += -DCMDMSQ_STATIC_TOO=ON
endif

ifeq ($(BR2_PACKAGE_CMDMSQ_LOCK_AT_BOOT),y)
CMDMSQ_LOCK_GROUP = $(call qstrip,$(BR2_PACKAGE_CMDMSQ_LOCK_GROUP))

define CMDMSQ_USERS
	- - $(CMDMSQ_LOCK_GROUP) -1 * - - - GSM command queue posters
endef

# The settings file of the project's examples, naming the configured
# group, whatever the init system: every boot file below reads it.
define CMDMSQ_INSTALL_DEFAULTS
	$(INSTALL) -D -m 0644 $(@D)/examples/gsm_MSQ_setup.default \
		$(TARGET_DIR)/etc/default/gsm_MSQ_setup
	$(SED) 's/^GSM_MSQ_GROUP=.*/GSM_MSQ_GROUP=$(CMDMSQ_LOCK_GROUP)/' \
		$(TARGET_DIR)/etc/default/gsm_MSQ_setup
endef
CMDMSQ_POST_INSTALL_TARGET_HOOKS += CMDMSQ_INSTALL_DEFAULTS

define CMDMSQ_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(CMDMSQ_PKGDIR)/S20gsm_MSQ_setup \
		$(TARGET_DIR)/etc/init.d/S20gsm_MSQ_setup
endef

# Not the S20 script, which OpenRC would run only after its own
# services, its output dropped: a service of the boot runlevel.
define CMDMSQ_INSTALL_INIT_OPENRC
	$(INSTALL) -D -m 0755 $(CMDMSQ_PKGDIR)/gsm_MSQ_setup.initd \
		$(TARGET_DIR)/etc/init.d/gsm_MSQ_setup
	$(INSTALL) -d -m 0755 $(TARGET_DIR)/etc/runlevels/boot
	ln -sf /etc/init.d/gsm_MSQ_setup \
		$(TARGET_DIR)/etc/runlevels/boot/gsm_MSQ_setup
endef

# Enabled by the preset-all Buildroot runs on the target.
define CMDMSQ_INSTALL_INIT_SYSTEMD
	$(INSTALL) -D -m 0644 $(@D)/examples/gsm_MSQ_setup.service \
		$(TARGET_DIR)/usr/lib/systemd/system/gsm_MSQ_setup.service
endef

# No init system of Buildroot's (a custom one): the S20 script all the
# same, for the device's own init to run.
ifeq ($(BR2_INIT_BUSYBOX)$(BR2_INIT_SYSV)$(BR2_INIT_OPENRC)$(BR2_INIT_SYSTEMD),)
CMDMSQ_POST_INSTALL_TARGET_HOOKS += CMDMSQ_INSTALL_INIT_SYSV
endif
endif

# In the br2-external tree of a gsm_MSQ checkout (packaging/buildroot): the
# checkout itself, at the version its project() names.
ifneq ($(BR2_EXTERNAL_CMDMSQ_PATH),)
CMDMSQ_SITE = $(realpath $(BR2_EXTERNAL_CMDMSQ_PATH)/../..)
CMDMSQ_VERSION = $(shell sed -n 's/^project.CmdMSQ VERSION \([0-9.]*\).*/\1/p' $(CMDMSQ_SITE)/CMakeLists.txt)
CMDMSQ_SITE_METHOD = local
# build/ holds the checkout's own builds (and, in its test, this very
# Buildroot output): never copy it into the package's build directory.
CMDMSQ_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude=/build
endif

$(eval $(cmake-package))

ifneq ($(BR2_EXTERNAL_CMDMSQ_PATH),)
# legal-info copies a local package's site again, with the VCS exclusions
# alone: build/ would be archived too, this output with it.
cmdmsq-legal-info: RSYNC_VCS_EXCLUSIONS += $(CMDMSQ_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS)
endif
