# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: qor-vfio-vmxnet3 drives the emulated
# vmxnet3 (VMware's paravirtual NIC, the machine's third NIC, 0000:00:05.0)
# through VFIO, bridged to the TAP qor0; the virtio NIC in netns "peer" is
# the far end of the wire, on the same hub.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

bdf=0000:00:05.0
sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
QOR_TAP_MAC=52:54:00:00:00:03 sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"

start_container_args "$QOR_BUILD/linux_host/qor-vfio-vmxnet3" --device "$bdf"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
wait_line "[lx_net] rx frames " 30
echo "E2E: container serving after $(cut -d' ' -f1 /proc/uptime) s of guest time"
expect_in_order \
  "[qor] container starting" \
  "[qor]   driver  = vmxnet3" \
  "[qor]   kernel  = 6.12" \
  "[lx_pci] registered driver 'vmxnet3'" \
  "[lx_pci] MATCH vendor=0x000015ad device=0x000007b0" \
  "[lx_pci]   BAR0 = " \
  "[lx_pci]   BAR1 = " \
  "[lx_irq] MSI-X enabled by the broker: " \
  "[lx_net] register_netdev eth0 mac 52:54:00:00:00:03" \
  "[lx_net] eth0: carrier on" \
  "[lx_pci] probe() returned 0" \
  "[lx_net] ndo_open returned 0" \
  "[lx_net] eth0 attached to the host's qor0" \
  "[qor] driver is live; container serving" \
  "[lx_net] rx frames "
# unlike e1000e, vmxnet3 reads the link in probe: the carrier is on before
# open, and attachment reports it to the host
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"

ping_both_ways
iperf_both_ways 10
transfer_checked 64
# QEMU's vmxnet3 drops what arrives while its receive ring is full and
# counts it ("pkts rx OOB" of the driver's statistics, per receive queue),
# as the driver counts what it drops itself: frames the peer sent that
# never reach the ring.
sleep 2
stat_lines() { grep -c '^\[lx_net\] eth0:   pkts rx OOB=' "$QOR_LOG"; }
n=$(stat_lines)
kill -USR1 "$QOR_PID"
t=0
until [ "$(stat_lines)" -gt "$n" ]; do
  [ $t -ge 100 ] && fail "no driver statistics after SIGUSR1"
  sleep 0.2; t=$((t + 1))
done
# one line per receive queue in each dump: the sum of the last dump's
rxq=$(sed -n 's/.*# of Rx queues : \([0-9]*\).*/\1/p' "$QOR_LOG" | head -1)
stat() { grep "^\[lx_net\] eth0:   $1=" "$QOR_LOG" | tail -"${rxq:-1}" | sed 's/.*=//' | awk '{ s += $1 } END { print s + 0 }'; }
oob=$(stat "pkts rx OOB"); drv=$(stat "drv dropped rx total")
echo "E2E: receive drops by the NIC's count: $oob out of buffers, $drv by the driver"
check_frames $((oob + drv))
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
echo "E2E: vmxnet3 serving and traffic passed"
