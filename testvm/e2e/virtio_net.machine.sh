# SPDX-License-Identifier: GPL-2.0-only
# Sourced by testvm/e2e.sh on this side: two more NICs for the machine, on
# TAP backends with virtio-net headers, so that QEMU offers the devices
# checksum and segmentation offloads (a hub offers none):
#   0000:00:10.0  the hosted one: modern only, reaching memory through the
#                 IOMMU (DMA addresses, not physical ones), every offload,
#                 10 Gbit/s full duplex, and QOR_VN_NIC_OPTS
#   0000:00:11.0  the far end (netns "peer" in the guest): checksums offloaded
#                 both ways, no segmentation, so that every frame it counts
#                 is one segment on the wire
# Their TAPs are ports of a bridge of their own here, with IPv6 and ARP off,
# so that only the test's frames cross. machine_cleanup removes them.
vn_id=$$
vn_br=qvb$vn_id vn_a=qvt${vn_id}a vn_b=qvt${vn_id}b
# for testvm/e2e/virtio_net.host.sh
export QOR_VN_TAP_NIC=$vn_a QOR_VN_TAP_PEER=$vn_b
machine_cleanup() {
  ip link del "$vn_a" 2> /dev/null
  ip link del "$vn_b" 2> /dev/null
  ip link del "$vn_br" 2> /dev/null
  return 0
}
vn_setup() {
  local i
  machine_cleanup
  ip link add name "$vn_br" type bridge || return 1
  for i in "$vn_br" "$vn_a" "$vn_b"; do
    [ "$i" = "$vn_br" ] || ip tuntap add dev "$i" mode tap vnet_hdr || return 1
    sysctl -qw "net.ipv6.conf.$i.disable_ipv6=1" || return 1
    # this side's own addresses are not the guest's business (the test
    # net's 192.0.2.2 may well be one of them)
    ip link set dev "$i" arp off || return 1
    # jumbo frames cross (testvm/e2e/hostlink.sh)
    ip link set dev "$i" mtu 9216 || return 1
    [ "$i" = "$vn_br" ] || ip link set dev "$i" master "$vn_br" || return 1
    ip link set dev "$i" up || return 1
  done
}
vn_setup || { machine_cleanup; echo "virtio_net.machine: cannot set up the TAP bridge (root?)" >&2; exit 1; }
vn_no_tso=guest_tso4=off,guest_tso6=off,guest_ecn=off,guest_ufo=off,guest_uso4=off,guest_uso6=off
vn_no_tso=$vn_no_tso,host_tso4=off,host_tso6=off,host_ecn=off,host_ufo=off,host_uso=off
export QOR_QEMU_EXTRA="${QOR_QEMU_EXTRA:-}
  -netdev tap,id=vn0,ifname=$vn_a,script=no,downscript=no,vnet_hdr=on
  -device virtio-net-pci,netdev=vn0,mac=52:54:00:00:00:10,addr=10.0,disable-legacy=on,iommu_platform=on,speed=10000,duplex=full${QOR_VN_NIC_OPTS:+,$QOR_VN_NIC_OPTS},romfile=
  -netdev tap,id=vn1,ifname=$vn_b,script=no,downscript=no,vnet_hdr=on
  -device virtio-net-pci,netdev=vn1,mac=52:54:00:00:00:11,addr=11.0,$vn_no_tso,romfile="
