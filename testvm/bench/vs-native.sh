# SPDX-License-Identifier: GPL-2.0-only
# Benchmark job inside the test machine (run by bench/vs-native.sh): the
# in-kernel driver and then its container on the same NIC, against the
# same far end (the virtio NIC in netns "peer"), with the same
# measurements. QOR_BENCH_DRIVER names the driver (default e1000e;
# virtio_net needs the machine of testvm/e2e/virtio_net.machine.sh). With
# QOR_BENCH_COPY set, the container runs once more with --copy; with
# QOR_BENCH_ONE_RING set, once more with --rings 1 (one ring for every
# queue pair; its figures are ring1_*). With
# QOR_FAR set (testvm/run.sh -F, an iperf3 server there), each phase also
# pings that far end outside the machine and runs TCP at the fixed rate
# QOR_BENCH_RATE (default 200M) against it, taking the whole guest's CPU.
# With QOR_BENCH_QUEUES=Q both drivers use Q queue pairs: the in-kernel
# one set by ethtool -L combined Q, the container seeing Q CPUs (--cpus).
# QOR_BENCH_STREAMS=P: TCP with P parallel streams, their sum the figure.
# The figures go to $RESULTS/figures as key=value lines.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

# driver (its module and PCI driver name), its NIC in the test machine,
# the container, the NIC's MAC
drivers=(
  "e1000e 0000:00:03.0 qor-vfio 52:54:00:00:00:01"
  "vmxnet3 0000:00:05.0 qor-vfio-vmxnet3 52:54:00:00:00:03"
  "8139cp 0000:00:08.0 qor-vfio-8139cp 52:54:00:00:00:04"
  "igb 0000:00:06.0 qor-vfio-igb 52:54:00:00:00:05"
  "virtio_net 0000:00:10.0 qor-vfio-virtio_net 52:54:00:00:00:10"
)
driver=${QOR_BENCH_DRIVER:-e1000e}
bdf=
for r in "${drivers[@]}"; do
  read -r name b c m <<< "$r"
  [ "$name" = "$driver" ] && { bdf=$b; container=$c; mac=$m; }
done
[ -n "$bdf" ] || fail "no test-machine NIC for the driver $driver"
# what binds the PCI function, and the modules to load
pci_drv=$driver mods=$driver
if [ "$driver" = virtio_net ]; then
  # virtio's PCI transport, on the machine of testvm/e2e/virtio_net.machine.sh
  pci_drv=virtio-pci mods="virtio_pci virtio_net"
  export QOR_PEER_MAC=52:54:00:00:00:11
fi
dev=/sys/bus/pci/devices/$bdf
peer=192.0.2.2
far=${QOR_FAR:-}
rate=${QOR_BENCH_RATE:-200M}
queues=${QOR_BENCH_QUEUES:-}
streams=${QOR_BENCH_STREAMS:-1}
hz=$(getconf CLK_TCK)
fig=$RESULTS/figures
: > "$fig"

put() { echo "$1=$2" >> "$fig"; echo "BENCH $1=$2"; }
# microseconds since the epoch, without a fork
now_us() { echo "${EPOCHREALTIME/./}"; }
proc_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# jiffies over microseconds as per cent of one vCPU
pct() { awk -v j="$1" -v us="$2" -v hz="$hz" 'BEGIN { printf "%.2f\n", j / hz * 1e8 / us }'; }

iperf() {
  timeout 90 iperf3 -c "$peer" -f m --connect-timeout 20000 "$@" 2>&1
}
# receiver throughput of a TCP run: the sum of its streams when several
tcp_mbps() {
  awk '/receiver/ { for (i = 2; i <= NF; i++) if ($i == "Mbits/sec") { v = $(i - 1); if (/SUM/) s = v } }
    END { if (s != "") print s; else if (v != "") print v }'
}
# datagrams the receiver got per second of its interval
udp_pps() {
  awk '/receiver/ {
    for (i = 1; i <= NF; i++) {
      if ($i ~ /^[0-9.]+-[0-9.]+$/) { split($i, t, "-"); secs = t[2] - t[1] }
      if ($i ~ /^[0-9]+\/[0-9]+$/) { split($i, n, "/"); got = n[2] - n[1] }
    }
    if (secs > 0) printf "%.0f\n", got / secs
  }'
}

# p50 of 100 pings to $2, 10 ms apart, as phase $1's key $3
ping_p50() {
  local ph=$1 to=$2 key=$3 out v
  ping -c 1 -W 20 "$to" > /dev/null 2>&1 || fail "$ph: no answer from $to"
  out=$(ping -c 100 -i 0.01 -W 2 "$to" 2>&1)
  echo "$out" | tail -2 | sed "s/^/BENCH $ph ping $to: /"
  v=$(echo "$out" | sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' | sort -n | awk '
    { t[NR] = $1 }
    END { if (NR) printf "%.3f\n", NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }')
  [ -n "$v" ] || fail "$ph: no ping replies from $to"
  put "${ph}_${key}_p50_ms" "$v"
  put "${ph}_${key}_replies" "$(echo "$out" | grep -c ' time=')"
}

# busy and all jiffies of all CPUs, from /proc/stat's first line
stat_jiffies() {
  awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9; exit }' /proc/stat
}

# TCP at the fixed rate to the far end, each way: the rate reached and the
# whole guest's CPU over the run, in per cent of one vCPU: cpu_pct from the
# idle time /proc/uptime clocks at each idle entry and exit; cpu_tick_pct
# from /proc/stat's busy fields, which only the tick samples, so that work
# done in short bursts out of idle (interrupts and softirqs) mostly escapes
# them.
cpu_at_rate() {
  local ph=$1 dir name out v b0 a0 b1 a1 t0 t1 u0 d0 u1 d1
  for dir in tx rx; do
    [ $dir = tx ] && name= || name=-R
    read -r b0 a0 < <(stat_jiffies); read -r u0 d0 < /proc/uptime; t0=$(now_us)
    out=$(timeout 90 iperf3 -c "$far" -f m --connect-timeout 20000 -t 10 -b "$rate" $name 2>&1) \
      || { echo "$out"; fail "$ph: iperf3 TCP $dir at $rate to $far"; }
    read -r b1 a1 < <(stat_jiffies); read -r u1 d1 < /proc/uptime; t1=$(now_us)
    echo "$out" | grep -E "sender|receiver" | sed "s/^/BENCH $ph tcp $dir at $rate: /"
    v=$(echo "$out" | tcp_mbps)
    [ -n "$v" ] || { echo "$out"; fail "$ph: no TCP $dir figure at $rate"; }
    put "${ph}_rate_${dir}_mbps" "$v"
    put "${ph}_rate_${dir}_cpu_pct" "$(awk -v u="$u0 $u1" -v d="$d0 $d1" -v n="$(nproc)" 'BEGIN {
      split(u, a, " "); split(d, b, " "); s = a[2] - a[1]
      printf "%.2f\n", (n * s - (b[2] - b[1])) / s * 100 }')"
    put "${ph}_rate_${dir}_cpu_tick_pct" "$(pct $((b1 - b0)) $((t1 - t0)))"
  done
}

# name, CPU jiffies and wake-ups (voluntary context switches) of each of
# process $1's threads, one line each
thread_snap() {
  local t
  for t in /proc/$1/task/*; do
    awk -v n="$(tr ' ' _ < "$t/comm")" '/^voluntary_ctxt_switches:/ { w = $2 }
      END { printf "%s %s ", n, w }' "$t/status"
    awk '{ print $14 + $15 }' "$t/stat"
  done
}
# per thread of process $2 since $RESULTS/$1.threads0, over $3 us: its CPU
# in per cent of a vCPU and its wake-ups per second
thread_put() {
  local ph=$1 us=$3 n w j cpu rate
  while read -r n w j; do
    w0= j0=
    read -r w0 j0 < <(awk -v n="$n" '$1 == n { print $2, $3; exit }' "$RESULTS/$ph.threads0")
    [ -n "${w0:-}" ] || continue
    cpu=$(pct $((j - j0)) "$us")
    rate=$(awk -v w=$((w - w0)) -v us="$us" 'BEGIN { printf "%.0f\n", w * 1e6 / us }')
    put "${ph}_tcp_rx_thread_${n}" "cpu_pct=$cpu wakes_per_s=$rate"
  done < <(thread_snap "$2")
}

# The same measurements for either driver; $2 is the interface the route
# to the peer must leave through, so that no traffic takes a shortcut.
measure() {
  local ph=$1 via=$2 out v t0 t1
  ip route get "$peer" | grep -q " dev $via " \
    || fail "$ph: the route to $peer does not leave through $via: $(ip route get "$peer")"
  local prx0 ptx0
  prx0=$(ip netns exec peer cat /sys/class/net/eth0/statistics/rx_packets)
  ptx0=$(ip netns exec peer cat /sys/class/net/eth0/statistics/tx_packets)
  ping_p50 "$ph" "$peer" ping
  if [ -n "$far" ]; then
    ip route get "$far" | grep -q " dev $via " \
      || fail "$ph: the route to $far does not leave through $via: $(ip route get "$far")"
    ping_p50 "$ph" "$far" far_ping
  fi

  local dir name
  for dir in tx rx; do
    [ $dir = tx ] && name= || name=-R
    [ $dir = rx ] && [ -n "${QOR_PID:-}" ] && thread_snap "$QOR_PID" > "$RESULTS/$ph.threads0"
    t0=$(now_us)
    out=$(iperf -t 10 -P "$streams" $name) || { echo "$out"; fail "$ph: iperf3 TCP $dir"; }
    t1=$(now_us)
    [ $dir = rx ] && [ -n "${QOR_PID:-}" ] && thread_put "$ph" "$QOR_PID" $((t1 - t0))
    echo "$out" | grep -E "sender|receiver" | grep -E "SUM|^\[ *[0-9]" | tail -2 | sed "s/^/BENCH $ph tcp $dir: /"
    v=$(echo "$out" | tcp_mbps)
    [ -n "$v" ] || { echo "$out"; fail "$ph: no TCP $dir figure"; }
    put "${ph}_tcp_${dir}_mbps" "$v"
  done
  for dir in tx rx; do
    [ $dir = tx ] && name= || name=-R
    out=$(iperf -t 10 -u -l 64 -b 0 $name) || { echo "$out"; fail "$ph: iperf3 UDP $dir"; }
    echo "$out" | grep -E "sender|receiver" | sed "s/^/BENCH $ph udp $dir: /"
    v=$(echo "$out" | udp_pps)
    [ -n "$v" ] || { echo "$out"; fail "$ph: no UDP $dir figure"; }
    put "${ph}_udp64_${dir}_pps" "$v"
  done
  put "${ph}_peer_rx_frames" $(( $(ip netns exec peer cat /sys/class/net/eth0/statistics/rx_packets) - prx0 ))
  put "${ph}_peer_tx_frames" $(( $(ip netns exec peer cat /sys/class/net/eth0/statistics/tx_packets) - ptx0 ))
  [ -z "$far" ] || cpu_at_rate "$ph"

  # idle: let the last flows wind down, then 10 s with nothing printed
  sleep 3
  # The guest is busy for the time its vCPUs were not idle. The idle sum in
  # /proc/uptime is clocked at each idle entry and exit; /proc/stat's busy
  # fields are only sampled at the tick and miss short bursts of work.
  # The process's own utime + stime are exact.
  local u0 u1 d0 d1 p0 p1 t0 t1
  read -r u0 d0 < /proc/uptime; t0=$(now_us)
  [ -n "${QOR_PID:-}" ] && p0=$(proc_ticks "$QOR_PID")
  sleep 10
  read -r u1 d1 < /proc/uptime; t1=$(now_us)
  [ -n "${QOR_PID:-}" ] && p1=$(proc_ticks "$QOR_PID")
  put "${ph}_idle_guest_pct" "$(awk -v u="$u0 $u1" -v d="$d0 $d1" -v n="$(nproc)" 'BEGIN {
    split(u, a, " "); split(d, b, " "); s = a[2] - a[1]
    printf "%.2f\n", (n * s - (b[2] - b[1])) / s * 100 }')"
  [ -n "${QOR_PID:-}" ] && put "${ph}_idle_proc_pct" "$(pct $((p1 - p0)) $((t1 - t0)))"
  return 0
}

put vcpus "$(nproc)"
put kernel "$(uname -r)"
put driver "$driver"
put streams "$streams"
# one thread wake-up in this boot, to weigh the container's hand-overs by
out=$("$QOR_BUILD/bench/qor_wake_bench") || fail "qor_wake_bench: $out"
put wake_us "$(echo "$out" | sed -n 's/^wake_us=//p')"
for m in $mods; do modprobe "$m" || fail "modprobe $m"; done
# loading binds the NIC; unbind it, so that the timed bind below is the
# driver's probe and open alone, as the container's start is
[ -e "$dev/driver" ] && echo "$bdf" > "$dev/driver/unbind"
QOR_TAP_MAC=$mac sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
ip netns exec peer iperf3 -s -D -B "$peer" || fail "iperf3 server"

echo "BENCH: phase native ($driver in the guest kernel)"
# qor0's route stays out of the way while the kernel driver serves
ip link set qor0 down
# Waits up to 60 s for the carrier of interface $1: woken by the link
# monitor's events, and looking every 50 ms as well, since the monitor
# may have subscribed only after the event.
coproc MON { exec ip -o monitor link; }
carrier_wait() {
  local c line end=$((EPOCHSECONDS + 60))
  while [ "$EPOCHSECONDS" -lt $end ]; do
    c=
    read -r c < "/sys/class/net/$1/carrier" 2> /dev/null
    [ "$c" = 1 ] && return 0
    IFS= read -r -t 0.05 -u "${MON[0]}" line
  done
  fail "no carrier on $1 within 60 s"
}
t0=$(now_us)
echo "$bdf" > "/sys/bus/pci/drivers/$pci_drv/bind" || fail "bind $bdf to $pci_drv"
# the function's interface, or its virtio device's
nic=$(ls "$dev/net" 2> /dev/null || ls "$dev"/virtio*/net 2> /dev/null)
[ -n "$nic" ] || fail "$driver made no interface"
ip addr add 192.0.2.1/24 dev "$nic"
ip link set dev "$nic" up
carrier_wait "$nic"
t1=$(now_us)
put native_carrier_ms $(( (t1 - t0) / 1000 ))
if [ -n "$queues" ]; then
  # a new channel count resets the NIC: its carrier comes back
  ethtool -L "$nic" combined "$queues" || fail "ethtool -L $nic combined $queues"
  sleep 1
  carrier_wait "$nic"
fi
kill "$MON_PID" 2>/dev/null
put native_queues "$(ethtool -l "$nic" | awk '/^Current/ { c = 1 } c && /^Combined:/ { print $2; exit }')"
put native_rx_queues "$(ls -d /sys/class/net/"$nic"/queues/rx-* | wc -l)"
QOR_PID=
measure native "$nic"

echo "BENCH: phase container ($container)"
ip link set dev "$nic" down  # the in-kernel driver lets go of a quiet interface
sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
ip link set qor0 up
bin=$QOR_BUILD/linux_host/$container
cat "$bin" > /dev/null 2>&1  # from the page cache, like the module
t0=$(now_us)
start_container_args "$bin" ${queues:+--cpus "$queues"}
timeout 120 grep -m1 -qF "[lx_net] eth0: carrier on" <(exec tail -n +1 -f "$QOR_LOG") \
  || fail "no carrier from the container"
t1=$(now_us)
kill $! 2>/dev/null
put container_carrier_ms $(( (t1 - t0) / 1000 ))
wait_line "driver is live; container serving" 30
put container_queues "$(sed -n 's/.*Using MSI-X interrupts\. \([0-9]*\) rx queue.*/\1/p' "$QOR_LOG" | head -1)"
measure container qor0
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
put container_rss_kib "$(awk '/^VmRSS:/ { print $2 }' "/proc/$QOR_PID/status")"
put container_hwm_kib "$(awk '/^VmHWM:/ { print $2 }' "/proc/$QOR_PID/status")"
kill "$QOR_PID"
wait "$QOR_PID" 2>/dev/null

if [ -n "${QOR_BENCH_ONE_RING:-}" ]; then
  # the same container with one ring (and one TAP queue) for every queue
  echo "BENCH: phase ring1 ($container --rings 1)"
  start_container_args "$bin" --rings 1 ${queues:+--cpus "$queues"}
  wait_line "[lx_net] eth0: carrier on" 120
  wait_line "driver is live; container serving" 30
  measure ring1 qor0
  put ring1_rss_kib "$(awk '/^VmRSS:/ { print $2 }' "/proc/$QOR_PID/status")"
  kill "$QOR_PID"
  wait "$QOR_PID" 2>/dev/null
fi

if [ -n "${QOR_BENCH_COPY:-}" ]; then
  # the same container with its frames copied through the ring's slots
  echo "BENCH: phase copy ($container --copy)"
  t0=$(now_us)
  start_container_args "$bin" --copy ${queues:+--cpus "$queues"}
  wait_line "[lx_net] eth0: carrier on" 120
  t1=$(now_us)
  put copy_carrier_ms $(( (t1 - t0) / 1000 ))
  wait_line "driver is live; container serving" 30
  measure copy qor0
  put copy_rss_kib "$(awk '/^VmRSS:/ { print $2 }' "/proc/$QOR_PID/status")"
  kill "$QOR_PID"
fi
echo "BENCH: done"
