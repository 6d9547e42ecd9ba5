# SPDX-License-Identifier: GPL-2.0-only
# The same as flap.sh with the RTL8139C+: its link change interrupt on the
# INTx line, mii.c's media check; 20 flaps.
QOR_NIC=8139cp QOR_FLAPS=20
. "$QOR_TOP/testvm/e2e/flap.sh"
