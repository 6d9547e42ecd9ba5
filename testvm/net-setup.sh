#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# The test machine's network, run inside the guest:
#   root namespace: TAP qor0 (QOR_TAP), 192.0.2.1/24, the container's
#     host-side end; it carries the NIC's MAC, since it plays the host eth0.
#   namespace "peer": the virtio NIC (of MAC QOR_PEER_MAC), as eth0,
#     192.0.2.2/24, which reaches the e1000e over QEMU's hub.
# IPv6 stays off on both ends, so every frame that crosses is one a test sent.
set -e
tap=${QOR_TAP:-qor0}
mac=${QOR_TAP_MAC:-52:54:00:00:00:01}
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip tuntap add dev "$tap" mode tap multi_queue
ip link set dev "$tap" address "$mac"
ip addr add 192.0.2.1/24 dev "$tap"
ip link set dev "$tap" up
# the far end is the virtio NIC of this MAC (a test may add more virtio NICs)
peer_mac=${QOR_PEER_MAC:-52:54:00:00:00:02}
peer=
for n in /sys/class/net/*; do
  if [ "$(basename "$(readlink "$n/device/driver" 2>/dev/null)")" = virtio_net ] &&
     [ "$(cat "$n/address")" = "$peer_mac" ]; then
    peer=$(basename "$n")
  fi
done
[ -n "$peer" ] || { echo "net-setup: no virtio NIC with MAC $peer_mac" >&2; exit 1; }
ip netns add peer
ip netns exec peer sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip link set dev "$peer" netns peer
# whatever its name here, it is eth0 there
[ "$peer" = eth0 ] || ip -n peer link set dev "$peer" name eth0
peer=eth0
ip -n peer link set dev lo up
ip -n peer addr add 192.0.2.2/24 dev "$peer"
ip -n peer link set dev "$peer" up
echo "net-setup: $tap 192.0.2.1/24 here, $peer 192.0.2.2/24 in netns peer"
