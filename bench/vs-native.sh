#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The container against the in-kernel driver on the same emulated NIC, in
# the same boot of the test machine:
#   bench/vs-native.sh [--driver NAME] [--smp N] [--queues Q] [--streams P] [--boots K] [--copy-too] [--one-ring-too] [--out DIR]
# Each boot measures the guest kernel's driver NAME (default e1000e; also
# vmxnet3, 8139cp, igb, virtio_net on the machine of the virtio_net test)
# on its NIC first, then its container on it: TCP
# both ways (iperf3, 10 s), ping p50 over 100 pings, UDP 64-byte datagrams
# per second both ways, idle CPU over 10 s, RSS and the time to carrier.
# Besides the far end in the guest, a far end outside it (a network
# namespace on this machine, on the NICs' hub through a TAP: testvm/run.sh
# -F) takes ping and TCP at a fixed rate both ways (QOR_BENCH_RATE, default
# 200M), with the whole guest's CPU over that run (from the idle time the
# guest clocks; "ticks' count" is its busy time as the tick sampled it,
# which misses work done in short bursts out of idle). The in-guest ping the
# container adds is also counted in thread wake-ups, as one costs in that
# boot (bench/wake_bench.cc, a futex ping-pong in the guest).
# It prints a table per boot with the ratios container/native, and a range
# of the ratios over all boots. Figures: DIR/boot-N/figures, the ranges
# DIR/summary (key=value lines). N vCPUs (default 2), K boots (default 1).
# --copy-too measures the container once more with --copy (frames copied
# through the ring, no posted buffers), in the same boot; --one-ring-too
# once more with --rings 1 (one ring and TAP queue for all the queue
# pairs), its figures the ring1_* keys and a second column. --queues Q has
# both drivers use Q queue pairs: the in-kernel one by ethtool -L
# combined Q, the container by seeing Q CPUs (qor-vfio --cpus Q); without
# it each takes what the vCPUs give it. --streams P runs the TCP
# measurements with P parallel streams (iperf3 -P), which several queues
# need to carry more than one flow; the figure is their sum.
# A benchmark, not a test: ctest never runs it. QOR_BUILD: the build dir.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD:-$top/build}
smp=2 boots=1 out= copy= ring1= extra= driver=e1000e queues= streams=
while [ $# -gt 0 ]; do
  case $1 in
    --driver) driver=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --queues) queues=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --boots) boots=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --copy-too) copy=1; extra=copy; shift ;;
    --one-ring-too) ring1=1; extra=ring1; shift ;;
    *) sed -n '3,31p' "$0"; exit 2 ;;
  esac
done
[[ $smp =~ ^[1-9][0-9]*$ && $boots =~ ^[1-9][0-9]*$ ]] || { echo "vs-native: N and K are positive numbers" >&2; exit 2; }
[[ -z $queues || $queues =~ ^[1-9][0-9]*$ ]] || { echo "vs-native: Q is a positive number" >&2; exit 2; }
[[ -z $streams || $streams =~ ^[1-9][0-9]*$ ]] || { echo "vs-native: P is a positive number" >&2; exit 2; }
[[ -z $copy || -z $ring1 ]] || { echo "vs-native: --copy-too or --one-ring-too, not both" >&2; exit 2; }
[ -n "$out" ] || out=$build/bench/vs-native-$driver${queues:+-q$queues}${streams:+-p$streams}-$(date +%Y%m%d-%H%M%S)

bash "$top/testvm/setup.sh" > /dev/null
[ -f "$build/build.ninja" ] || {
  echo "vs-native: no build in $build (scripts/linux-setup.sh; cmake -S . -B build -G Ninja)" >&2
  exit 1
}
target=qor-vfio-$driver
[ "$driver" = e1000e ] && target=qor-vfio
cmake --build "$build" --target "$target" qor_wake_bench > /dev/null || {
  echo "vs-native: cannot build $target: is $driver a hosted driver?" >&2
  exit 1
}
mkdir -p "$out"
commit=$(git -C "$top" describe --always --dirty 2>/dev/null || echo unknown)
qemu=$(qemu-system-x86_64 --version | sed -n '1s/.*version \([^ ]*\).*/\1/p')

# metric key : label : unit : b when lower is better
metrics=(
  "tcp_tx_mbps:TCP TX:Mbit/s:"
  "tcp_rx_mbps:TCP RX:Mbit/s:"
  "ping_p50_ms:ping p50, in the guest:ms:b"
  "far_ping_p50_ms:ping p50, outside:ms:b"
  "udp64_tx_pps:UDP 64 B TX:pkt/s:"
  "udp64_rx_pps:UDP 64 B RX:pkt/s:"
  "idle_guest_pct:idle CPU, whole guest:% vCPU:b"
  "idle_proc_pct:idle CPU, the process:% vCPU:b"
  "rss_kib:RSS:KiB:b"
  "carrier_ms:time to carrier:ms:b"
  "rate_tx_mbps:TCP TX at the fixed rate:Mbit/s:"
  "rate_tx_cpu_pct:its CPU, whole guest:% vCPU:b"
  "rate_tx_cpu_tick_pct:the same, ticks' count:% vCPU:b"
  "rate_rx_mbps:TCP RX at the fixed rate:Mbit/s:"
  "rate_rx_cpu_pct:its CPU, whole guest:% vCPU:b"
  "rate_rx_cpu_tick_pct:the same, ticks' count:% vCPU:b"
)

ratio() {
  awk -v n="$1" -v c="$2" 'BEGIN { if (n != "" && c != "" && n + 0 > 0) printf "%.2f", c / n; else print "n/a" }'
}

# The table of one boot's figures file; appends "key ratio" lines to $2
# (EXTRA_key for a second phase, copy or ring1).
table() {
  local f=$1 ratios=$2 m key label unit low n c r k q w
  if [ -n "$extra" ]; then
    printf '%-36s %12s %12s %8s %12s %8s\n' "metric" "native" "container" "ratio" "$extra" "ratio"
  else
    printf '%-36s %12s %12s %8s\n' "metric" "native" "container" "ratio"
  fi
  for m in "${metrics[@]}"; do
    IFS=: read -r key label unit low <<< "$m"
    n=$(sed -n "s/^native_$key=//p" "$f")
    c=$(sed -n "s/^container_$key=//p" "$f")
    r=$(ratio "$n" "$c")
    [ "$r" = n/a ] || echo "$key $r" >> "$ratios"
    if [ -n "$extra" ]; then
      k=$(sed -n "s/^${extra}_$key=//p" "$f")
      q=$(ratio "$n" "$k")
      [ "$q" = n/a ] || echo "${extra}_$key $q" >> "$ratios"
      printf '%-36s %12s %12s %8s %12s %8s\n' "$label ($unit)${low:+ *}" "${n:-n/a}" "${c:-n/a}" "$r" "${k:-n/a}" "$q"
    else
      printf '%-36s %12s %12s %8s\n' "$label ($unit)${low:+ *}" "${n:-n/a}" "${c:-n/a}" "$r"
    fi
  done
  # the container's added in-guest ping in wake-ups of this boot
  n=$(sed -n "s/^native_ping_p50_ms=//p" "$f")
  c=$(sed -n "s/^container_ping_p50_ms=//p" "$f")
  w=$(sed -n "s/^wake_us=//p" "$f")
  r=$(awk -v n="$n" -v c="$c" -v w="$w" 'BEGIN { if (n != "" && c != "" && w + 0 > 0) printf "%.2f", (c - n) * 1000 / w; else print "n/a" }')
  [ "$r" = n/a ] || echo "added_wakes $r" >> "$ratios"
  printf '%-36s %12s %12s %8s\n' "added ping in wake-ups *" "" "${w:-n/a} us" "$r"
}

# virtio_net's NICs and what they need on this side, undone at exit
if [ "$driver" = virtio_net ]; then
  . "$top/testvm/e2e/virtio_net.machine.sh"
  trap machine_cleanup EXIT
fi

echo "vs-native: $driver, $boots boot(s), $smp vCPUs${queues:+, $queues queue pair(s)}${streams:+, $streams TCP streams}, QEMU $qemu, commit $commit; results in $out"
echo "ratio = container/native; * lower is better (elsewhere higher is)"
[ -z "$copy" ] || echo "copy: the container with --copy (no posted buffers), its ratio to native"
[ -z "$ring1" ] || echo "ring1: the container with --rings 1 (one ring for every queue pair), its ratio to native"
echo "carrier: from the bind (native) or the process start (container)"
ratios=$out/ratios
: > "$ratios"
for ((b = 1; b <= boots; b++)); do
  d=$out/boot-$b
  echo
  echo "== boot $b of $boots"
  QOR_BUILD=$build QOR_QEMU_EXTRA="-smp $smp ${QOR_QEMU_EXTRA:-}" \
    bash "$top/testvm/run.sh" -t 900 -F -H "$top/testvm/bench/far-end.sh" -o "$d" "$top/testvm/bench/vs-native.sh" QOR_BENCH_DRIVER="$driver" \
    ${copy:+QOR_BENCH_COPY=1} ${ring1:+QOR_BENCH_ONE_RING=1} ${queues:+QOR_BENCH_QUEUES=$queues} ${streams:+QOR_BENCH_STREAMS=$streams} \
    > "$d.log" 2>&1 || {
    rc=$?
    grep -E "FAIL|testvm:" "$d/job.log" "$d.log" 2>/dev/null | tail -5 >&2
    echo "vs-native: boot $b failed (status $rc), see $d" >&2
    exit 1
  }
  { echo "boot=$b"; echo "commit=$commit"; echo "qemu=$qemu"; } >> "$d/figures"
  got=$(sed -n 's/^vcpus=//p' "$d/figures")
  [ "$got" = "$smp" ] || { echo "vs-native: the guest had $got vCPUs, not $smp" >&2; exit 1; }
  table "$d/figures" "$ratios"
done

echo
echo "== ratios container/native over $boots boot(s)"
{
  echo "driver=$driver"; echo "boots=$boots"; echo "vcpus=$smp"; echo "queues=${queues:-default}"; echo "streams=${streams:-1}"
  echo "commit=$commit"; echo "qemu=$qemu"
  awk '{ if (!($1 in lo) || $2 < lo[$1]) lo[$1] = $2; if (!($1 in hi) || $2 > hi[$1]) hi[$1] = $2 }
    END { for (k in lo) printf "ratio_%s_min=%s\nratio_%s_max=%s\n", k, lo[k], k, hi[k] }' "$ratios" | sort
} > "$out/summary"
for m in "${metrics[@]}" "added_wakes:added ping in wake-ups::b"; do
  IFS=: read -r key label unit low <<< "$m"
  lo=$(sed -n "s/^ratio_${key}_min=//p" "$out/summary")
  hi=$(sed -n "s/^ratio_${key}_max=//p" "$out/summary")
  [ -n "$lo" ] || continue
  line=$(printf '%-30s %s–%s' "$label${low:+ *}" "$lo" "$hi")
  lo=$(sed -n "s/^ratio_${extra:-copy}_${key}_min=//p" "$out/summary")
  hi=$(sed -n "s/^ratio_${extra:-copy}_${key}_max=//p" "$out/summary")
  [ -z "$lo" ] || line=$(printf '%-42s %s %s–%s' "$line" "${extra:-copy}" "$lo" "$hi")
  echo "$line"
done
exit 0
