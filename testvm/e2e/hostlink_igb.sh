# SPDX-License-Identifier: GPL-2.0-only
# The same as hostlink.sh, with the igb behind qor0.
QOR_NIC=igb
. "$QOR_TOP/testvm/e2e/hostlink.sh"
