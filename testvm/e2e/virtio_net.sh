# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: qor-vfio-virtio_net drives the
# machine's modern virtio-net (0000:00:10.0, testvm/e2e/virtio_net.machine.sh)
# through VFIO, bridged to the TAP qor0; the virtio NIC at 11.0 in netns
# "peer" is the far end of the wire, a TAP bridge on the machine's host
# between them. QEMU offers the hosted device every offload, so super-frames
# from qor0 go out through virtio_net's scatter-gather and TSO paths.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

bdf=0000:00:10.0
sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
QOR_TAP_MAC=52:54:00:00:00:10 QOR_PEER_MAC=52:54:00:00:00:11 sh "$QOR_TOP/testvm/net-setup.sh" \
  || fail "network set-up"

start_container_args "$QOR_BUILD/linux_host/qor-vfio-virtio_net" --device "$bdf"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
wait_line "[lx_net] rx frames " 30
echo "E2E: container serving after $(cut -d' ' -f1 /proc/uptime) s of guest time"
expect_in_order \
  "[qor] container starting" \
  "[qor]   driver  = virtio_net" \
  "[lx_device] bus_register virtio" \
  "[lx_pci] registered driver 'virtio-pci'" \
  "[lx_pci] MATCH vendor=0x00001af4 device=0x00001041" \
  "[lx_device] device_add virtio0" \
  "[lx_pci] probe() returned 0" \
  "[lx_device] driver_register virtio_net on virtio" \
  "[lx_device] probe virtio0 with virtio_net" \
  "[lx_irq] MSI-X enabled by the broker: " \
  "[lx_net] register_netdev eth0 mac 52:54:00:00:00:10" \
  "[lx_net] ndo_open returned 0" \
  "[qor] driver is live; container serving" \
  "[lx_net] rx frames "
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"

# link changes: the device's link, set from QEMU's side, reaches qor0
link_set() {
  local want=$2 t=0
  echo "$1" > "$RESULTS/link-request"
  until [ "$(cat /sys/class/net/qor0/carrier)" = "$want" ]; do
    [ $t -ge 150 ] && fail "qor0's carrier is not $want within 30 s of '$1'"
    sleep 0.2; t=$((t + 1))
  done
}
carriers=$(grep -cF "[lx_net] eth0: carrier on" "$QOR_LOG")
link_set "off 1" 0
link_set "on 2" 1
[ "$(grep -cF "[lx_net] eth0: carrier on" "$QOR_LOG")" -gt "$carriers" ] || fail "no second 'carrier on'"
echo "E2E: the link went down and up, and qor0's carrier with it"

ping_both_ways
iperf_both_ways 10
transfer_checked 64
sleep 2
stat_lines() { grep -c '^\[lx_net\] eth0: rx0_drops=' "$QOR_LOG"; }
n=$(stat_lines)
kill -USR1 "$QOR_PID"
t=0
until [ "$(stat_lines)" -gt "$n" ]; do
  [ $t -ge 100 ] && fail "no driver statistics after SIGUSR1"
  sleep 0.2; t=$((t + 1))
done
# the TAP bridge's own losses on this machine's host (virtio_net.host.sh)
sleep 2
read -r to_nic to_peer < <(sed 's/[a-z_]*=//g' "$RESULTS/tap-drops" 2>/dev/null) \
  || fail "no TAP drop counts from the host side"
echo "E2E: the TAP bridge dropped $to_nic frames on the way to the NIC, $to_peer to the peer"
check_frames "$to_nic" "$to_peer"
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
kill -TERM "$QOR_PID"
wait "$QOR_PID"; rc=$?
[ "$rc" -eq 0 ] || fail "SIGTERM: the container exited with $rc"
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped on its way out"
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
echo "E2E: virtio_net serving and traffic passed"
