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

# The TAP's link events as this side's stack sees them. An alias change is
# an event too: the first one the monitor shows proves that it listens.
coproc MON { exec ip -o monitor link dev qor0; }
i=0
until ip link set dev qor0 alias "qor-flap-$i" && read -r -t 1 -u "${MON[0]}" line; do
  i=$((i + 1))
  [ $i -lt 20 ] || fail "ip monitor shows no events"
done
echo "E2E flap: ready for $flaps flaps"
carrier=1 downs=0 ups=0
while [ $ups -lt $flaps ]; do
  read -r -t 60 -u "${MON[0]}" line \
    || fail "qor0's carrier did not change within 60 s (after $downs down, $ups up)"
  case $line in
    *"qor0:"*NO-CARRIER*) c=0 ;;
    *"qor0:"*LOWER_UP*) c=1 ;;
    *) continue ;;
  esac
  [ "$c" -ne "$carrier" ] || continue
  carrier=$c
  # the next flip waits for this report, so the state holds while it is read
  [ "$(cat /sys/class/net/qor0/carrier)" = "$c" ] || fail "qor0's carrier is not $c after the event saying so"
  if [ "$c" -eq 0 ]; then downs=$((downs + 1)); else ups=$((ups + 1)); fi
  echo "E2E flap: qor0 carrier $c ($downs down, $ups up)"
done
kill "$MON_PID" 2>/dev/null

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
