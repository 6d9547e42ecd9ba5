#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Multicast through the container with the NIC taking all multicast and
# with the exact list, in the same boot of the test machine:
#   bench/mcast.sh [--rounds N] [--out DIR]
# The peer sends N rounds (default 2000) of one 64-byte datagram to a group
# joined on qor0 and one to each of 16 groups nobody joined. Per mode: the
# datagrams the joined group received (all of them, or a frame the host
# wanted was dropped), the frames that reached qor0, and the CPU time of
# qor-vfio while they came. Figures: DIR/figures (key=value lines).
# A benchmark, not a test: ctest never runs it. QOR_BUILD: the build dir.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD:-$top/build}
rounds=2000 out=
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) sed -n '3,11p' "$0"; exit 2 ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "mcast: N is a positive number" >&2; exit 2; }
[ -n "$out" ] || out=$build/bench/mcast-$(date +%Y%m%d-%H%M%S)
bash "$top/testvm/setup.sh" > /dev/null
cmake --build "$build" --target qor-vfio > /dev/null
mkdir -p "$out"
QOR_BUILD=$build bash "$top/testvm/run.sh" -t 600 -o "$out" "$top/testvm/bench/mcast.sh" \
  QOR_BENCH_ROUNDS="$rounds" > "$out/run.log" 2>&1 || {
  grep -E "FAIL|testvm:" "$out/job.log" "$out/run.log" 2>/dev/null | tail -5 >&2
  echo "mcast: the machine failed, see $out" >&2
  exit 1
}
{
  echo "commit=$(git -C "$top" describe --always --dirty 2>/dev/null || echo unknown)"
  echo "qemu=$(qemu-system-x86_64 --version | sed -n '1s/.*version \([^ ]*\).*/\1/p')"
} >> "$out/figures"
f() { sed -n "s/^$1=//p" "$out/figures"; }
printf '%-8s %10s %16s %12s %10s\n' mode sent "joined received" "qor0 frames" "CPU (cs)"
for m in all exact; do
  printf '%-8s %10s %16s %12s %10s\n' "$m" "$(f ${m}_sent)" "$(f ${m}_joined_received)/$(f ${m}_joined_sent)" \
    "$(f ${m}_tap_frames)" "$(f ${m}_cpu_cs)"
done
echo "figures: $out/figures"
