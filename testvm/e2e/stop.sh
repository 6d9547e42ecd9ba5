# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: qor-vfio stops cleanly on SIGTERM
# under traffic (the driver's remove quiesces the NIC before the process
# ends, so the IOMMU sees no DMA after it), a new one serves at once, and
# what cannot serve says so and exits non-zero: a second instance on the
# held NIC, a TAP name the kernel would refuse, one longer than 15 bytes.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

bin=$QOR_BUILD/linux_host/qor-vfio
dev=/sys/bus/pci/devices/0000:00:03.0
sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:03.0 || fail "cannot bind 0000:00:03.0 to vfio-pci"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"

# Runs qor-vfio to its end, which must come by itself within 120 s with a
# non-zero status and the line $1; its log in /var/tmp/qor-$2.log.
must_refuse() {
  local line=$1 name=$2 log=/var/tmp/qor-$2.log rc
  shift 2
  env "$@" timeout 120 "$bin" > /dev/null 2> "$log"; rc=$?
  cp "$log" "$RESULTS/" 2>/dev/null
  [ "$rc" -ne 124 ] || { cat "$log"; fail "$name: still running after 120 s"; }
  [ "$rc" -ne 0 ] || { cat "$log"; fail "$name: exited 0"; }
  grep -qF -- "$line" "$log" || { cat "$log"; fail "$name: no line '$line'"; }
  grep -qF "container serving" "$log" && { cat "$log"; fail "$name: claimed to serve"; }
  echo "E2E: $name exits $rc: $(grep -F -- "$line" "$log" | head -1)"
}

serve_and_ping() {
  start_container "$bin"
  wait_line "driver is live; container serving" 180
  wait_line "[lx_net] eth0: carrier on" 60
  ping -c 1 -W 20 192.0.2.2 > /dev/null 2>&1 || fail "no ping through the container"
}

serve_and_ping
first_pid=$QOR_PID

must_refuse "is held by another process" second QOR_TAP=qor1

ip netns exec peer iperf3 -s -D -B 192.0.2.2 || fail "iperf3 server"
sleep 1
timeout 120 iperf3 -c 192.0.2.2 -t 60 --connect-timeout 20000 --bidir > /var/tmp/iperf.log 2>&1 &
iperf=$!
# traffic in flight in both directions before the signal
n=$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")
t=0
while [ "$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")" -le "$n" ]; do
  [ $t -ge 100 ] && fail "no traffic line under iperf3"
  sleep 0.2; t=$((t + 1))
done
grep "\[lx_net\] rx frames " "$QOR_LOG" | tail -1 | sed "s/^/E2E under iperf3: /"
QOR_PID=$first_pid
stop_container
kill "$iperf" 2>/dev/null
expect_in_order \
  "[qor] driver is live; container serving" \
  "[qor] SIGTERM: stopping" \
  "[qor] stopping: calling cleanup_module()" \
  "[lx_pci] calling driver remove()" \
  "[lx_dma] released " \
  "[qor] container done"
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"
tail -1 "$QOR_LOG" | grep -qF "[qor] container done" || fail "the last line is not '[qor] container done'"
cp "$QOR_LOG" "$RESULTS/qor-stopped.log"
# bus mastering (command register bit 2) is off
cmd=$(od -An -tx2 -j4 -N2 "$dev/config" | tr -d ' ')
echo "E2E: command register after the stop: 0x$cmd"
[ $((0x$cmd & 4)) -eq 0 ] || fail "bus mastering still on (command 0x$cmd)"
# The device does no DMA once stopped, also with frames arriving from the
# wire: every DMA it made went to memory the container had mapped.
ip netns exec peer ping -b -c 20 -i 0.1 192.0.2.255 > /dev/null 2>&1
sleep 1
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
echo "E2E: no IOMMU faults after the stop"

# The NIC is free again at once. QEMU's 82574L keeps the frames that came
# while bus mastering was off, and e1000e leaves reception enabled on the
# 82574 when it closes; the new driver's probe turns bus mastering on before
# it resets the MAC, so the model delivers them into the old instance's
# receive ring, which the IOMMU blocks. Counted here, not failed: it is the
# new instance's probe, not the stop.
faults0=$(dmesg | grep -ci "DMAR.*fault")
serve_and_ping
echo "E2E: a new qor-vfio serves after the stop ($(( $(dmesg | grep -ci "DMAR.*fault") - faults0 )) IOMMU fault lines at its probe)"
stop_container
faults0=$(dmesg | grep -ci "DMAR.*fault")

must_refuse "qor-vfio: QOR_TAP 'bad/name' contains '/', ':' or white space" \
  bad-tap-name "QOR_TAP=bad/name"
must_refuse "qor-vfio: QOR_TAP 'qor-sixteen-bytes' is longer than 15 bytes" \
  long-tap-name "QOR_TAP=qor-sixteen-bytes"
[ "$(dmesg | grep -ci "DMAR.*fault")" -eq "$faults0" ] || fail "the IOMMU reported DMA faults"
echo "E2E: stop and refusals passed"
