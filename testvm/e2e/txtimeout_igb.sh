# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: the 82576's bus mastering is
# switched off behind the driver's back (its command register, through
# sysfs) while frames are sent: the NIC takes them from the TX ring but
# can neither fetch them nor report them done, so their queue stops. The
# netdev watchdog finds it stopped and igb's tx_timeout has its reset task
# reinitialise the NIC. That runs while bus mastering is still off, which
# loses the interrupts the NIC raises meanwhile (and leaves their vectors
# masked); once it is back, an MTU change set on qor0 reinitialises the
# NIC again, and traffic flows both ways.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

bdf=0000:00:06.0
cfg=/sys/bus/pci/devices/$bdf/config
sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
QOR_TAP_MAC=52:54:00:00:00:05 sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
start_container_args "$QOR_BUILD/linux_host/qor-vfio-igb" --device "$bdf"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
ping -c 1 -W 20 192.0.2.2 > /dev/null 2>&1 || fail "first ping to 192.0.2.2 got no answer"

# the low byte of the command register (0x04); bit 2 is bus mastering
command() { od -An -tu1 -j4 -N1 "$cfg" | tr -d ' '; }
set_command() {
  printf "\\$(printf %03o "$1")" | dd of="$cfg" bs=1 seek=4 count=1 conv=notrunc status=none \
    || fail "cannot write the command register of $bdf"
}
cmd=$(command)
[ $((cmd & 4)) -ne 0 ] || fail "bus mastering of $bdf is off before the test ($cmd)"
set_command $((cmd & ~4))
echo "E2E: bus mastering of $bdf is off (command $cmd -> $(command))"
# datagrams until the queue stops; nothing that waits for an answer
for i in $(seq 600); do echo "$i" > /dev/udp/192.0.2.2/9; done 2> /dev/null
# the datagrams' flow may hash to any of the NIC's queues
wait_line "[lx_net] eth0: NETDEV WATCHDOG: transmit queue" 60
wait_line "Reset adapter" 30
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"
set_command "$cmd"
echo "E2E: bus mastering of $bdf is back (command $(command))"
ip link set qor0 mtu 1400
wait_line "[lx_net] eth0: MTU 1400" 60
ip link set qor0 mtu 1500
wait_line "[lx_net] eth0: MTU 1500" 60
# the reinit took the carrier down; the driver's watchdog brings it back
at=$(grep -nF "[lx_net] eth0: MTU 1500" "$QOR_LOG" | tail -1 | cut -d: -f1)
t=0
until tail -n +"$at" "$QOR_LOG" | grep -qF "[lx_net] eth0: carrier on"; do
  [ $t -ge 300 ] && fail "no carrier within 60 s of the MTU changes"
  sleep 0.2; t=$((t + 1))
done
ping_both_ways
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
stop_container
echo "E2E: igb reset after a TX timeout and serves"
