# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: qor-vfio-igb drives the emulated
# 82576 (the machine's fourth NIC, 0000:00:06.0) through VFIO, bridged to
# the TAP qor0; the virtio NIC in netns "peer" is the far end of the wire.
# After the traffic the host side (igb.host.sh) flips the link while a
# flood is sent; traffic must flow again afterwards, and SIGTERM must stop
# the container in order.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

bdf=0000:00:06.0
flaps=4  # as many as igb.host.sh makes
sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
QOR_TAP_MAC=52:54:00:00:00:05 sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"

start_container_args "$QOR_BUILD/linux_host/qor-vfio-igb" --device "$bdf"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
wait_line "[lx_net] rx frames " 30
echo "E2E: container serving after $(cut -d' ' -f1 /proc/uptime) s of guest time"
expect_in_order \
  "[qor] container starting" \
  "[qor]   driver  = igb" \
  "[qor]   kernel  = 6.12" \
  "[lx_pci] registered driver 'igb'" \
  "[lx_pci] MATCH vendor=0x00008086 device=0x000010c9" \
  "[lx_pci]   BAR0 = " \
  "[lx_irq] MSI-X enabled by the broker: " \
  "[lx_net] register_netdev eth0 mac 52:54:00:00:00:05" \
  "[lx_pci] probe() returned 0" \
  "[lx_net] ndo_open returned 0" \
  "[lx_net] eth0 attached to the host's qor0" \
  "[qor] driver is live; container serving" \
  "[lx_net] rx frames "
# the driver reports the link from its watchdog, after open
expect_in_order "[lx_net] ndo_open returned 0" "[lx_net] eth0: carrier on"
trapped() { grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"; }
trapped

ping_both_ways
# the driver's statistics on demand, in the middle of the first iperf3 run
( sleep 4; kill -USR1 "$QOR_PID" ) &
iperf_both_ways 10
transfer_checked 64
grep -q '^\[lx_net\] eth0: tx_packets=[1-9][0-9]*$' "$QOR_LOG" || fail "SIGUSR1 under iperf3 wrote no transmitted-packet count"
# the per-queue names are formatted by the driver
grep -q '^\[lx_net\] eth0: rx_queue_0_packets=[1-9][0-9]*$' "$QOR_LOG" || fail "SIGUSR1 wrote no count of receive queue 0"
grep '^\[lx_net\] eth0: [rt]x_packets=' "$QOR_LOG" | sed "s/^/E2E SIGUSR1 under iperf3: /"
# QEMU's igb drops what arrives while it has no free receive descriptor and
# counts that in no register; its trace point has one line per frame.
sleep 2
qemu_drops=$(grep -c "e1000e_rx_not_written_to_guest" "$RESULTS/qemu-trace.log" 2>/dev/null)
echo "E2E: receive drops by QEMU's trace: ${qemu_drops:-0}"
check_frames "${qemu_drops:-0}"
trapped

# Link changes, with a flood on the wire while they happen. Had a frame
# stayed queued as the link went, the driver's watchdog would reset the
# NIC; with QEMU's igb none has stayed in any run so far, so the count of
# resets is only reported.
timeout 300 ping -f -q 192.0.2.2 > /dev/null 2>&1 &
flood=$!
follow_carrier "$flaps"
kill "$flood" 2>/dev/null
wait "$flood" 2>/dev/null
count() { grep -cF -- "$1" "$QOR_LOG"; }
[ "$(count "NIC Link is Down")" -eq "$flaps" ] || fail "$(count "NIC Link is Down") 'NIC Link is Down' lines for $flaps flaps"
resets=$(count "Reset adapter")
echo "E2E: $flaps link flaps, $resets resets of the NIC"
trapped
ping_both_ways
transfer_checked 8

# the statistics once more, then the orderly stop
n=$(grep -c '^\[lx_net\] eth0: tx_packets=' "$QOR_LOG")
kill -USR1 "$QOR_PID"
t=0
until [ "$(grep -c '^\[lx_net\] eth0: tx_packets=' "$QOR_LOG")" -gt "$n" ]; do
  [ $t -ge 100 ] && fail "no driver statistics after SIGUSR1"
  sleep 0.2; t=$((t + 1))
done
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
stop_container
trapped
grep -qF "[qor] container done" "$QOR_LOG" || fail "no 'container done' line after the stop"
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
echo "E2E: igb serving and traffic passed"
