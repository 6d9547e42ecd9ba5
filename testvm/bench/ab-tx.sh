# SPDX-License-Identifier: GPL-2.0-only
# Guest job: the CPU the whole guest spends sending TCP at a fixed rate to
# the far end outside the machine, for the in-kernel e1000e and for two
# qor-vfio binaries, in turn in one boot (run with testvm/run.sh -F -H
# testvm/bench/far-end.sh). Each round takes, native, then A, then B: TCP
# TX to the far end at AB_RATE (default 200M, AB_SECS s) and the guest's
# CPU over it from /proc/uptime's idle time, TCP TX at full speed to the
# in-guest far end, a ping p50 over 100 pings 10 ms apart and the guest's
# CPU over AB_IDLE s of nothing (default 5); one key=value line per figure
# goes to RESULTS/figures. AB_A and AB_B: the binaries (paths on the
# host's read-only root); AB_ROUNDS rounds (default 3). AB_A_CPUS or
# AB_B_CPUS: that side's threads all held to those vCPUs (taskset -a -c),
# to weigh where its wake-ups land.
#   testvm/run.sh -F -H testvm/bench/far-end.sh -o DIR testvm/bench/ab-tx.sh AB_A=... AB_B=...
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
bdf=0000:00:03.0
dev=/sys/bus/pci/devices/$bdf
far=${QOR_FAR:?run with testvm/run.sh -F}
peer=192.0.2.2
rounds=${AB_ROUNDS:-3}
secs=${AB_SECS:-10}
rate=${AB_RATE:-200M}
fig=$RESULTS/figures
: > "$fig"
put() { echo "$1=$2" >> "$fig"; }
modprobe e1000e || fail "modprobe e1000e"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
ip netns exec peer iperf3 -s -D -B "$peer" || fail "iperf3 server"

# busy per cent of one vCPU between two /proc/uptime readings
busy() {
  awk -v u="$1 $3" -v d="$2 $4" -v n="$(nproc)" 'BEGIN { split(u, a, " "); split(d, b, " ")
    s = a[2] - a[1]; printf "%.1f\n", (n * s - (b[2] - b[1])) / s * 100 }'
}

# TCP TX at $rate to the far end: "Mbit/s busy-per-cent"
rate_tx() {
  local out u0 d0 u1 d1
  read -r u0 d0 < /proc/uptime
  out=$(timeout $((secs + 60)) iperf3 -c "$far" -f m -t "$secs" -b "$rate" --connect-timeout 20000 2>&1) \
    || { echo "$out"; fail "iperf3 -b $rate to $far"; }
  read -r u1 d1 < /proc/uptime
  echo "$(echo "$out" | awk '/receiver/ { print $(NF-2); exit }')" "$(busy "$u0" "$d0" "$u1" "$d1")"
}

full_tx() {
  local out
  out=$(timeout 90 iperf3 -c "$peer" -f m -t 8 --connect-timeout 20000 2>&1) \
    || { echo "$out"; fail "iperf3 to $peer"; }
  echo "$out" | awk '/receiver/ { print $(NF-2); exit }'
}

p50() {
  ping -c 100 -i 0.01 -W 5 "$peer" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\) ms/\1/p' |
    sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

idle_busy() {
  local u0 d0 u1 d1
  read -r u0 d0 < /proc/uptime
  sleep "${AB_IDLE:-5}"
  read -r u1 d1 < /proc/uptime
  busy "$u0" "$d0" "$u1" "$d1"
}

# the figures of side $1 of round $2, the interface up
measure() {
  local rr rc tx p id
  ping -c 3 -W 20 "$far" > /dev/null 2>&1 || fail "$1: no answer from $far"
  read -r rr rc < <(rate_tx)
  tx=$(full_tx) p=$(p50) id=$(idle_busy)
  { echo "round$2_$1_rate_tx_mbps=$rr"
    echo "round$2_$1_rate_tx_cpu_pct=$rc"
    echo "round$2_$1_tcp_tx_mbps=$tx"
    echo "round$2_$1_ping_p50_ms=$p"
    echo "round$2_$1_idle_cpu_pct=$id"; } >> "$fig"
  echo "AB round $2 $1: TX at $rate $rr Mbit/s for $rc % of a vCPU; TX $tx Mbit/s; ping p50 $p ms; idle $id %"
}

native() {
  local nic
  sh "$QOR_TOP/scripts/qor-devbind" unbind "$bdf" > /dev/null 2>&1 || true
  for _ in $(seq 100); do [ -d "$dev/net" ] && break; sleep 0.1; done
  nic=$(ls "$dev/net") || fail "native: no interface on $bdf"
  ip link set qor0 down
  ip addr add 192.0.2.1/24 dev "$nic" 2>/dev/null
  ip link set dev "$nic" up
  for _ in $(seq 100); do [ "$(cat "/sys/class/net/$nic/carrier" 2>/dev/null)" = 1 ] && break; sleep 0.1; done
  measure native "$1"
  ip link set dev "$nic" down
  sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
  ip link set qor0 up
}

for r in $(seq 1 "$rounds"); do
  native "$r"
  for side in A B; do
    bin=AB_$side
    start_container "${!bin}"
    wait_line "driver is live; container serving" 180
    wait_line "[lx_net] eth0: carrier on" 60
    cpus=AB_${side}_CPUS
    [ -z "${!cpus:-}" ] || taskset -a -p -c "${!cpus}" "$QOR_PID" > /dev/null || fail "$side: taskset"
    measure "$side" "$r"
    stop_container
  done
done
echo "AB done"
