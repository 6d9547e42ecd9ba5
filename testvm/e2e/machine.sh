# SPDX-License-Identifier: GPL-2.0-only
# The test machine itself, without the container: the 82574L is 0000:00:03.0,
# alone in its IOMMU group, binds to vfio-pci, the guest's modules come from
# the unpacked kernel package, and the TAP/netns topology comes up.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
echo "E2E: first command after $(cut -d' ' -f1 /proc/uptime) s of guest time"
dev=/sys/bus/pci/devices/0000:00:03.0
[ "$(cat $dev/vendor):$(cat $dev/device)" = "0x8086:0x10d3" ] || fail "0000:00:03.0 is not the 82574L"
group=$(basename "$(readlink $dev/iommu_group)") || fail "no IOMMU group (intel_iommu=on?)"
[ "$(ls /sys/kernel/iommu_groups/$group/devices)" = 0000:00:03.0 ] || fail "group $group is shared"
sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:03.0 || fail "bind"
[ -c /dev/vfio/$group ] || fail "no /dev/vfio/$group"
echo "E2E: 0000:00:03.0 bound to vfio-pci, /dev/vfio/$group"
# modules a job loads, and those the kernel asks for itself (a dummy link)
ko=$(modprobe --show-depends vfio-pci | awk '$1 == "insmod" { p = $2 } END { print p }')
case $ko in
  "$QOR_KROOT"/lib/modules/"$(uname -r)"/*) ;;
  *) fail "vfio-pci resolves to '$ko', not into $QOR_KROOT" ;;
esac
ip link add qor-dummy type dummy || fail "the kernel could not load the dummy link's module"
ip link del qor-dummy
echo "E2E: modules come from $QOR_KROOT"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
ip -br addr show qor0 | grep -q "192.0.2.1/24" || fail "qor0 has no address"
[ "$(cat /sys/class/net/qor0/address)" = 52:54:00:00:00:01 ] || fail "qor0 lacks the NIC's MAC"
ip -n peer -br addr | grep -q "192.0.2.2/24" || fail "the peer has no address"
echo "E2E: the test machine is ready"
