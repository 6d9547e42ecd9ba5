# SPDX-License-Identifier: GPL-2.0-only
# Guest job: two qor-vfio binaries for the e1000e, in turn in one boot, so
# that a change is weighed without the spread between boots. Each round
# starts A, then B, and takes TCP RX (iperf3 -R, AB_SECS s), TCP TX and a
# ping p50 over 100 pings 10 ms apart; one key=value line per figure goes
# to RESULTS/figures. AB_A and AB_B: the binaries (paths on the host's
# read-only root); AB_ROUNDS rounds (default 3). With a far end outside
# the machine (testvm/run.sh -F -H testvm/bench/far-end.sh), each round
# also takes TCP RX from it at the fixed rate AB_RATE (default 200M) and
# the whole guest's CPU over that run, from /proc/uptime's idle time.
#   testvm/run.sh -o DIR testvm/bench/ab-rx.sh AB_A=/old/qor-vfio AB_B=/new/qor-vfio
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
peer=192.0.2.2
rounds=${AB_ROUNDS:-3}
secs=${AB_SECS:-8}
fig=$RESULTS/figures
: > "$fig"
sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:03.0 || fail "cannot bind 0000:00:03.0 to vfio-pci"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
ip netns exec peer iperf3 -s -D -B "$peer" || fail "iperf3 server"

mbps() {
  local out
  out=$(timeout $((secs + 60)) iperf3 -c "$peer" -f m -t "$secs" --connect-timeout 20000 "$@" 2>&1) \
    || { echo "$out"; fail "iperf3 $*"; }
  echo "$out" | awk '/receiver/ { print $(NF-2); exit }'
}

# TCP RX at AB_RATE from the far end: "Mbit/s guest-CPU-per-cent-of-a-vCPU"
rate_rx() {
  local out u0 d0 u1 d1
  read -r u0 d0 < /proc/uptime
  out=$(timeout $((secs + 60)) iperf3 -c "$QOR_FAR" -f m -R -t "$secs" -b "${AB_RATE:-200M}" \
    --connect-timeout 20000 2>&1) || { echo "$out"; fail "iperf3 -R -b to $QOR_FAR"; }
  read -r u1 d1 < /proc/uptime
  echo "$(echo "$out" | awk '/receiver/ { print $(NF-2); exit }')" \
    "$(awk -v u="$u0 $u1" -v d="$d0 $d1" -v n="$(nproc)" 'BEGIN { split(u, a, " "); split(d, b, " ")
      s = a[2] - a[1]; printf "%.1f\n", (n * s - (b[2] - b[1])) / s * 100 }')"
}

p50() {
  ping -c 100 -i 0.01 -W 5 "$peer" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\) ms/\1/p' |
    sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

for r in $(seq 1 "$rounds"); do
  for side in A B; do
    bin=AB_$side
    start_container "${!bin}"
    wait_line "driver is live; container serving" 180
    wait_line "[lx_net] eth0: carrier on" 60
    ping -c 3 -W 20 "$peer" > /dev/null 2>&1 || fail "$side: no answer"
    rx=$(mbps -R) tx=$(mbps) p=$(p50) rr='' rc=''
    [ -z "${QOR_FAR:-}" ] || read -r rr rc < <(rate_rx)
    [ -z "$rr" ] || { echo "round${r}_${side}_rate_rx_mbps=$rr"
      echo "round${r}_${side}_rate_rx_cpu_pct=$rc"; } >> "$fig"
    { echo "round${r}_${side}_tcp_rx_mbps=$rx"
      echo "round${r}_${side}_tcp_tx_mbps=$tx"
      echo "round${r}_${side}_ping_p50_ms=$p"; } >> "$fig"
    echo "AB round $r $side: TCP RX $rx, TX $tx Mbit/s, ping p50 $p ms${rr:+, RX at ${AB_RATE:-200M} $rr Mbit/s for $rc % of a vCPU}"
    stop_container
  done
done
echo "AB done"
