# SPDX-License-Identifier: GPL-2.0-only
# The same as hostlink.sh, with the vmxnet3 behind qor0.
QOR_NIC=vmxnet3
. "$QOR_TOP/testvm/e2e/hostlink.sh"
