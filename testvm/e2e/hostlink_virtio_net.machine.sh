# SPDX-License-Identifier: GPL-2.0-only
# Sourced by testvm/e2e.sh: the machine of the virtio_net test, with the
# device's MTU at 9216 (VIRTIO_NET_F_MTU), the driver's maximum.
QOR_VN_NIC_OPTS=host_mtu=9216
. "$(dirname "${BASH_SOURCE[0]}")/virtio_net.machine.sh"
