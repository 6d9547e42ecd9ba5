# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside a test machine of four vCPUs (igb_mq.machine.sh):
# qor-vfio-igb drives the emulated 82576 (0000:00:06.0), whose driver
# takes a receive and a transmit queue per CPU the container reports (a
# vector each, and one for the rest); several TCP streams
# each way must travel on more than one receive and more than one
# transmit queue (RSS spreads the received, the flow hash the sent), and
# with --cpus 1 the driver takes one pair. Each queue pair has a ring and
# a TAP queue of its own: a queue's traffic is its ring's alone. SIGTERM
# stops it in order.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

bdf=0000:00:06.0
cpus=$(nproc)
[ "$cpus" -eq 4 ] || fail "the machine has $cpus vCPUs, not 4"
sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
QOR_TAP_MAC=52:54:00:00:00:05 sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
trapped() { grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the container trapped"; }

# queues used: how many of igb's $1 queues ($2: rx or tx) counted packets
queues_used() {
  local n=0 i v
  for i in $(seq 0 $(($1 - 1))); do
    v=$(driver_stat "${2}_queue_${i}_packets")
    echo "E2E ${2}_queue_${i}_packets=$v" >&2
    [ "$v" -gt 0 ] && n=$((n + 1))
  done
  echo $n
}

start_container_args "$QOR_BUILD/linux_host/qor-vfio-igb" --device "$bdf"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
expect_in_order \
  "[lx_irq] MSI-X enabled by the broker: 9 vectors" \
  "Using MSI-X interrupts. 4 rx queue(s), 4 tx queue(s)" \
  "[qor-vfio] ring 1 attached to queue 1 of TAP qor0" \
  "[qor-vfio] ring 3 attached to queue 3 of TAP qor0" \
  "[lx_net] 4 rings, one per queue pair" \
  "[qor] driver is live; container serving"
trapped
ping_both_ways

# TCP segments this side sent again: with eight streams the far end's
# virtio NIC loses some, which QEMU counts nowhere; each loss is resent
retrans() { awk '/^Tcp:/ { if (h) { for (i = 1; i <= NF; i++) if (k[i] == "RetransSegs") print $i } else { h = 1; for (i = 1; i <= NF; i++) k[i] = $i } }' /proc/net/snmp; }
ip netns exec peer iperf3 -s -D -B 192.0.2.2 || fail "iperf3 server"
sleep 1
r0=$(retrans)
for dir in "" "-R"; do
  out=$(timeout 100 iperf3 -c 192.0.2.2 -t 8 -P 8 --connect-timeout 20000 $dir 2>&1) \
    || { echo "$out"; fail "iperf3 -P 8 ${dir:-(host to wire)} did not complete"; }
  echo "$out" | grep -E "SUM.*(sender|receiver)" | sed "s/^/E2E iperf3 -P 8 ${dir:--} /"
done
resent=$(( $(retrans) - r0 ))
rx=$(queues_used 4 rx)
tx=$(queues_used 4 tx)
echo "E2E: $rx of 4 receive queues and $tx of 4 transmit queues carried traffic"
[ "$rx" -ge 2 ] || fail "received traffic on $rx queue(s): RSS spread nothing"
[ "$tx" -ge 2 ] || fail "sent traffic on $tx queue(s): the flow hash spread nothing"
# ring q carries RX queue q's frames and sends on TX queue q alone: a
# queue with traffic has a ring with traffic, and a queue without none
kill -USR1 "$QOR_PID"; sleep 1
rings=$(grep "\[lx_net\] rx frames .* | rings " "$QOR_LOG" | tail -1)
echo "E2E: ${rings##*| }"
ring_rx=$(echo "$rings" | sed -n 's/.* | rings 4 rx \([0-9/]*\) tx \([0-9/]*\).*/\1/p')
ring_tx=$(echo "$rings" | sed -n 's/.* | rings 4 rx \([0-9/]*\) tx \([0-9/]*\).*/\2/p')
[ -n "$ring_rx" ] && [ -n "$ring_tx" ] || fail "no line of the four rings' frames"
for i in 0 1 2 3; do
  for d in rx tx; do
    if [ $d = rx ]; then r=$(echo "$ring_rx" | cut -d/ -f$((i + 1))); else r=$(echo "$ring_tx" | cut -d/ -f$((i + 1))); fi
    v=$(driver_stat "${d}_queue_${i}_packets" 2>/dev/null)
    [ "$r" -gt 0 ] && [ "$v" -gt 0 ] && continue
    [ "$r" -eq 0 ] && [ "$v" -eq 0 ] && continue
    fail "$d queue $i counted $v packets, its ring $r frames"
  done
done
transfer_checked 16
sleep 2
qemu_drops=$(grep -c "e1000e_rx_not_written_to_guest" "$RESULTS/qemu-trace.log" 2>/dev/null)
echo "E2E: receive drops by QEMU's trace: ${qemu_drops:-0}"
# every frame accounted for, the far end's losses as the wire's (its
# virtio NIC counts them nowhere; they need not match what TCP resent:
# a lost ACK is never resent, and one resend may stand for several losses)
peer_rx=$(ip netns exec peer cat /sys/class/net/eth0/statistics/rx_packets)
n=$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")
t=0
while [ "$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")" -le "$n" ]; do
  [ $t -ge 100 ] && fail "no traffic line after the traffic"
  sleep 0.2; t=$((t + 1))
done
tx_segs=$(grep "\[lx_net\] rx frames " "$QOR_LOG" | tail -1 | sed -n 's/.* tx segs \([0-9]*\).*/\1/p')
lost=$(( ${tx_segs:-0} - peer_rx ))
echo "E2E: $resent TCP segments resent; $lost sent frames short of the far end"
[ "$lost" -ge 0 ] || fail "the far end received $((-lost)) frames more than were sent"
check_frames "${qemu_drops:-0}" "$lost"
trapped
stop_container
trapped
grep -qF "[qor] container done" "$QOR_LOG" || fail "no 'container done' line after the stop"

# the same NIC with the CPUs reported limited to one: one queue pair
start_container_args "$QOR_BUILD/linux_host/qor-vfio-igb" --device "$bdf" --cpus 1
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
expect_in_order "Using MSI-X interrupts. 1 rx queue(s), 1 tx queue(s)" "[qor] driver is live; container serving"
ping_both_ways
grep -q "rings, one per queue pair" "$QOR_LOG" && fail "one queue pair, yet more than one ring"
stop_container
trapped
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
echo "E2E: igb with a queue pair per CPU passed"
