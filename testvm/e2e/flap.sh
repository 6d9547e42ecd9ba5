# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: while qor-vfio serves, the host side
# (flap.host.sh) flips the e1000e's link (with QOR_NIC=8139cp the
# RTL8139C+'s) through QMP; every change must reach the driver and, through
# NET_LINK, the TAP's carrier, which this side reports for each flip.
# Afterwards traffic flows and every frame is counted.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
flaps=${QOR_FLAPS:-50}
# the NIC, and the lines its driver writes for a change of the link
if [ "${QOR_NIC:-e1000e}" = 8139cp ]; then
  bdf=0000:00:08.0 mac=52:54:00:00:00:04 bin=qor-vfio-8139cp down_line="eth0: link down" up_line="eth0: link up"
else
  bdf=0000:00:03.0 mac=52:54:00:00:00:01 bin=qor-vfio down_line="NIC Link is Down" up_line="NIC Link is Up"
fi

sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
QOR_TAP_MAC=$mac sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
start_container_args "$QOR_BUILD/linux_host/$bin" --device "$bdf"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
[ "$(cat /sys/class/net/qor0/carrier)" = 1 ] || fail "qor0 has no carrier while the container serves"

follow_carrier "$flaps"

# The driver logs each change itself; the container logs only carrier on
# (the first at open, then one per flip) and nothing for carrier off.
count() { grep -cF -- "$1" "$QOR_LOG"; }
[ "$(count "$down_line")" -eq "$flaps" ] || fail "$(count "$down_line") '$down_line' lines for $flaps flaps"
[ "$(count "$up_line")" -eq $((flaps + 1)) ] || fail "$(count "$up_line") '$up_line' lines for $flaps flaps"
[ "$(count "[lx_net] eth0: carrier on")" -eq $((flaps + 1)) ] \
  || fail "$(count "[lx_net] eth0: carrier on") carrier-on lines for $flaps flaps"
grep -F "[lx_net] eth0: carrier" "$QOR_LOG" | grep -vF "carrier on" && fail "a carrier line other than 'carrier on'"
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"
echo "E2E: $flaps flaps: the driver saw each, the TAP's carrier followed"

ping_both_ways
iperf_both_ways 3
if [ "${QOR_NIC:-e1000e}" = 8139cp ]; then
  # what QEMU's model dropped for want of a receive descriptor (RxMissed)
  sleep 2
  check_frames "$(driver_stat rx_fifo)"
else
  check_frames
fi
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
echo "E2E: link flaps passed"
