# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: qor-vfio-8139cp drives the emulated
# RTL8139C+ (0000:00:08.0), which signals on its legacy INTx line only,
# through VFIO, bridged to the TAP qor0; the virtio NIC in netns "peer" is
# the far end of the wire, on the same hub.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

bdf=0000:00:08.0
sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
QOR_TAP_MAC=52:54:00:00:00:04 sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"

start_container_args "$QOR_BUILD/linux_host/qor-vfio-8139cp" --device "$bdf"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
wait_line "[lx_net] rx frames " 30
echo "E2E: container serving after $(cut -d' ' -f1 /proc/uptime) s of guest time"
expect_in_order \
  "[qor] container starting" \
  "[qor]   driver  = 8139cp" \
  "[qor]   kernel  = 6.12" \
  "[lx_pci] registered driver '8139cp'" \
  "[lx_pci] MATCH vendor=0x000010ec device=0x00008139" \
  "[lx_pci]   BAR0 = " \
  "[lx_pci]   BAR1 = " \
  "[lx_net] register_netdev eth0 mac 52:54:00:00:00:04" \
  "[lx_pci] probe() returned 0" \
  "[lx_irq] INTx line wired by the broker to vector 0" \
  "[lx_irq] request_irq 1032 'eth0' -> irq thread started" \
  "[lx_net] ndo_open returned 0" \
  "[lx_net] eth0 attached to the host's qor0" \
  "[qor] driver is live; container serving" \
  "[lx_net] rx frames "
grep -q "LX_UNIMPL\|container aborting\|INTX_UNMASK refused" "$QOR_LOG" && fail "the container trapped or lost its line"

ping_both_ways
iperf_both_ways 10
transfer_checked 64
# The driver's statistics on SIGUSR1: the NIC's tally counters, whose
# rx_fifo counts the frames QEMU's model dropped for want of a receive
# descriptor (its RxMissed), frames the peer sent that never reach the ring.
sleep 2
missed=$(driver_stat rx_fifo)
grep '^\[lx_net\] eth0: [rt]x_ok=' "$QOR_LOG" | tail -2 | sed "s/^/E2E SIGUSR1: /"
stat() { grep "^\[lx_net\] eth0: $1=" "$QOR_LOG" | tail -1 | sed 's/.*=//'; }
[ "$(stat tx_ok)" -gt 0 ] || fail "SIGUSR1 wrote no transmitted-frame count"
echo "E2E: receive drops by the NIC's count: $missed missed"
check_frames "$missed"
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
dmesg | grep -i "nobody cared" && fail "the guest kernel disabled a screaming interrupt line"
stop_container
expect_in_order "[qor] SIGTERM: stopping" "[lx_pci] calling driver remove()" "[lx_irq] free_irq 1032: " \
  "[qor] container done"
grep "\[lx_irq\] free_irq 1032: " "$QOR_LOG" | sed "s/^/E2E: /"
echo "E2E: 8139cp serving and traffic passed"
