#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# TCP through the container at MTU 1500 and at MTU 9000, in the same boot
# of the test machine and the same run of the container:
#   bench/jumbo.sh [--nic e1000e|vmxnet3] [--secs S] [--out DIR]
# iperf3 for S seconds (default 8) each way at each MTU; the Mbit/s the
# receiver counted and qor-vfio's CPU time over each run. Figures:
# DIR/figures (key=value lines).
# A benchmark, not a test: ctest never runs it. QOR_BUILD: the build dir.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD:-$top/build}
nic=e1000e secs=8 out=
while [ $# -gt 0 ]; do
  case $1 in
    --nic) nic=$2; shift 2 ;;
    --secs) secs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) sed -n '3,9p' "$0"; exit 2 ;;
  esac
done
[[ $nic = e1000e || $nic = vmxnet3 ]] || { echo "jumbo: --nic e1000e or vmxnet3" >&2; exit 2; }
[[ $secs =~ ^[1-9][0-9]*$ ]] || { echo "jumbo: S is a positive number" >&2; exit 2; }
[ -n "$out" ] || out=$build/bench/jumbo-$nic-$(date +%Y%m%d-%H%M%S)
bash "$top/testvm/setup.sh" > /dev/null
cmake --build "$build" --target qor-vfio qor-vfio-vmxnet3 > /dev/null
mkdir -p "$out"
QOR_BUILD=$build bash "$top/testvm/run.sh" -t 600 -o "$out" "$top/testvm/bench/jumbo.sh" \
  QOR_BENCH_NIC="$nic" QOR_BENCH_SECS="$secs" > "$out/run.log" 2>&1 || {
  grep -E "FAIL|testvm:" "$out/job.log" "$out/run.log" 2>/dev/null | tail -5 >&2
  echo "jumbo: the machine failed, see $out" >&2
  exit 1
}
{
  echo "nic=$nic"
  echo "commit=$(git -C "$top" describe --always --dirty 2>/dev/null || echo unknown)"
  echo "qemu=$(qemu-system-x86_64 --version | sed -n '1s/.*version \([^ ]*\).*/\1/p')"
} >> "$out/figures"
f() { sed -n "s/^$1=//p" "$out/figures"; }
printf '%-6s %12s %10s %12s %10s\n' MTU "TX Mbit/s" "TX cs" "RX Mbit/s" "RX cs"
for m in 1500 9000; do
  printf '%-6s %12s %10s %12s %10s\n' "$m" "$(f mtu${m}_tx_mbps)" "$(f mtu${m}_tx_cpu_cs)" \
    "$(f mtu${m}_rx_mbps)" "$(f mtu${m}_rx_cpu_cs)"
done
echo "figures: $out/figures"
