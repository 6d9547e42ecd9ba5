# SPDX-License-Identifier: GPL-2.0-only
# Guest job: interrupts and interrupt-thread wake-ups per second while TCP
# runs into the guest (iperf3 -R, 8 s, measured over 4 s in the middle),
# first with the in-kernel e1000e (per vector, from /proc/interrupts),
# then with the container (each thread's voluntary context switches, its
# CPU, and the driver's vector counts from the free_irq lines). A QEMU
# trace of the model's interrupt causes (QOR_QEMU_EXTRA, see
# bench/RESULTS.md) tells the phases apart by the 5 s pause between them.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
bdf=0000:00:03.0
dev=/sys/bus/pci/devices/$bdf
peer=192.0.2.2
hz=$(getconf CLK_TCK)

run_rx() { timeout 60 iperf3 -c "$peer" -t 8 -R -f m > "$RESULTS/iperf-$1.txt" 2>&1 & }
mbps() { awk '/receiver/ { for (i = 2; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1) }' "$RESULTS/iperf-$1.txt"; }

modprobe e1000e || fail "modprobe e1000e"
QOR_TAP_MAC=52:54:00:00:00:01 sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
ip netns exec peer iperf3 -s -D -B "$peer" || fail "iperf3 server"
ip link set qor0 down
nic=$(ls "$dev/net")
ip addr add 192.0.2.1/24 dev "$nic"
ip link set dev "$nic" up
for i in $(seq 100); do [ "$(cat /sys/class/net/$nic/carrier 2>/dev/null)" = 1 ] && break; sleep 0.1; done
ping -c 3 -W 5 "$peer" > /dev/null || fail "native: no answer from $peer"
sleep 5
irqs() { grep -E "$nic" /proc/interrupts | awk '{ s = 0; for (i = 2; i <= NF; i++) if ($i ~ /^[0-9]+$/) s += $i; print $NF, s }' | sort; }
run_rx native; ip3=$!
sleep 2; a=$(irqs); sleep 4; b=$(irqs)
wait $ip3
echo "RATES native RX $(mbps native) Mbit/s"
join <(echo "$a") <(echo "$b") | awk '{ printf "RATES native   %-14s %7.0f interrupts/s\n", $1, ($3 - $2) / 4 }'
ethtool -S "$nic" | grep -E "rx_no_buffer|rx_missed|overrun|rx_over" | sed 's/^/RATES native /'
ip link set dev "$nic" down

sleep 5
sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
ip link set qor0 up
start_container "$QOR_BUILD/linux_host/qor-vfio"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
ping -c 3 -W 5 "$peer" > /dev/null || fail "container: no answer from $peer"
sleep 5
snap() {
  for t in /proc/$QOR_PID/task/*; do
    echo "$(cat $t/comm | tr ' ' _) $(awk '{ print $14 + $15 }' $t/stat) $(awk '/^voluntary_ctxt_switches/ { print $2 }' $t/status)"
  done | sort
}
run_rx container; ip3=$!
sleep 2; a=$(snap); sleep 4; b=$(snap)
wait $ip3
echo "RATES container RX $(mbps container) Mbit/s"
join <(echo "$a") <(echo "$b") | awk -v hz="$hz" '{ printf "RATES container %-14s %5.1f %% of a vCPU %7.0f wakes/s\n", $1, ($4 - $2) * 100 / hz / 4, ($5 - $3) / 4 }'
stop_container
grep -E "free_irq|rx_no_buffer|rx_missed|overrun" "$QOR_LOG" | sed 's/^/RATES container /'
echo "RATES done"
