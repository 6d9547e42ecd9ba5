# SPDX-License-Identifier: GPL-2.0-only
# The same as hostlink.sh, with the RTL8139C+ behind qor0.
QOR_NIC=8139cp
. "$QOR_TOP/testvm/e2e/hostlink.sh"
