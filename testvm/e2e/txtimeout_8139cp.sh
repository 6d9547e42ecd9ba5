# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: the RTL8139C+'s transmitter is
# switched off behind the driver's back (its command register, through
# the I/O BAR), so frames stay in the TX ring; the netdev watchdog finds
# the stopped queue, 8139cp's tx_timeout resets the NIC, and traffic flows
# again both ways.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

bdf=0000:00:08.0
sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
QOR_TAP_MAC=52:54:00:00:00:04 sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
start_container_args "$QOR_BUILD/linux_host/qor-vfio-8139cp" --device "$bdf"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
ping -c 1 -W 20 192.0.2.2 > /dev/null 2>&1 || fail "first ping to 192.0.2.2 got no answer"

# the command register (0x37) with the receiver on, the transmitter off
io=$(awk 'NR == 1 { print $1 }' "/sys/bus/pci/devices/$bdf/resource")
cmd=$(( io + 0x37 ))
[ $((io)) -ne 0 ] || fail "no I/O BAR on $bdf"
printf '\010' | dd of=/dev/port bs=1 seek=$cmd count=1 conv=notrunc status=none \
  || fail "cannot write the command register at port $cmd"
echo "E2E: the transmitter of $bdf is off (port $(printf 0x%x $cmd))"
# enough frames to fill the TX ring, which stops the queue
ip netns exec peer iperf3 -s -D -B 192.0.2.2 || fail "iperf3 server"
sleep 1
timeout 20 iperf3 -c 192.0.2.2 -u -b 20M -l 200 -t 3 > /dev/null 2>&1
wait_line "Transmit timeout, status" 60
wait_line "[lx_net] eth0: NETDEV WATCHDOG: transmit queue 0 timed out" 5
grep -F "Transmit timeout" "$QOR_LOG" | head -1 | sed "s/^/E2E: /"
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"
# the reset turned the transmitter back on
ping_both_ways
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
stop_container
echo "E2E: 8139cp reset after a TX timeout and serves"
