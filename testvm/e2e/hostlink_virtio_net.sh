# SPDX-License-Identifier: GPL-2.0-only
# The same as hostlink.sh, with the hosted virtio_net behind qor0.
QOR_NIC=virtio_net
. "$QOR_TOP/testvm/e2e/hostlink.sh"
