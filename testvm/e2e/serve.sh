# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: qor-vfio drives the emulated 82574L
# through VFIO, bridged to the TAP qor0; the virtio NIC in netns "peer" is
# the far end of the wire.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:03.0 || fail "cannot bind 0000:00:03.0 to vfio-pci"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"

start_container "$QOR_BUILD/linux_host/qor-vfio"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
wait_line "[lx_net] rx frames " 30
echo "E2E: container serving after $(cut -d' ' -f1 /proc/uptime) s of guest time"
# probe() enables MSI-X and registers the interface before it returns
expect_in_order \
  "[qor] container starting" \
  "[qor]   driver  = e1000e" \
  "[qor]   kernel  = 6.12" \
  "[lx_pci] MATCH vendor=0x00008086 device=0x000010d3" \
  "[lx_pci]   BAR0 = " \
  "[lx_pci]   BAR3 = " \
  "[lx_irq] MSI-X enabled by the broker: 3 vectors" \
  "[lx_net] register_netdev eth0 mac 52:54:00:00:00:01" \
  "[lx_pci] probe() returned 0" \
  "[lx_net] ndo_open returned 0" \
  "[lx_net] eth0 attached to the host's qor0" \
  "[qor] driver is live; container serving" \
  "[lx_net] rx frames "
# the driver reports the link from its watchdog, after open
expect_in_order "[lx_net] ndo_open returned 0" "[lx_net] eth0: carrier on"
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"
served_at=$(date +%s)
lines_at_serve=$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")

ping_both_ways
# the driver's statistics on demand, in the middle of the first iperf3 run
( sleep 4; kill -USR1 "$QOR_PID" ) &
iperf_both_ways 10
transfer_checked 64
grep -q '^\[lx_net\] eth0: tx_packets=[1-9][0-9]*$' "$QOR_LOG" || fail "SIGUSR1 under iperf3 wrote no transmitted-packet count"
grep '^\[lx_net\] eth0: [rt]x_packets=' "$QOR_LOG" | sed "s/^/E2E SIGUSR1 under iperf3: /"
check_frames
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
# every DMA the device made went to memory the container had mapped
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
# idle, nothing spins: CPU time of the whole process over 5 s
ticks() { awk '{ print $14 + $15 }' "/proc/$QOR_PID/stat"; }
hz=$(getconf CLK_TCK)
c0=$(ticks); sleep 5; c1=$(ticks)
echo "E2E: idle CPU of qor-vfio: $(( (c1 - c0) * 100 / hz )) cs in 5 s"
[ $(( (c1 - c0) * 100 / hz )) -lt 250 ] || fail "qor-vfio used $(( (c1 - c0) * 100 / hz )) cs of CPU in 5 idle s"
# a traffic line about every 5 s all along
secs=$(( $(date +%s) - served_at ))
lines=$(( $(grep -c "\[lx_net\] rx frames " "$QOR_LOG") - lines_at_serve ))
echo "E2E: $lines traffic lines in $secs s"
[ "$lines" -ge $((secs / 5 - 3)) ] && [ "$lines" -le $((secs / 5 + 2)) ] \
  || fail "$lines traffic lines in $secs s of serving"
echo "E2E: serving and traffic passed"
