# SPDX-License-Identifier: GPL-2.0-only
# Benchmark job, inside the test machine: TCP through qor-vfio at MTU 1500
# and at MTU 9000 (both ends), in this one boot and one run of the
# container (QOR_BENCH_NIC=vmxnet3 for the vmxnet3). Figures to
# $RESULTS/figures as key=value lines.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
fig=$RESULTS/figures
: > "$fig"
secs=${QOR_BENCH_SECS:-8}
if [ "${QOR_BENCH_NIC:-e1000e}" = vmxnet3 ]; then
  bdf=0000:00:05.0 mac=52:54:00:00:00:03 bin=qor-vfio-vmxnet3
else
  bdf=0000:00:03.0 mac=52:54:00:00:00:01 bin=qor-vfio
fi
sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
QOR_TAP_MAC=$mac sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
start_container_args "$QOR_BUILD/linux_host/$bin" --device "$bdf"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
ping -c 1 -W 20 192.0.2.2 > /dev/null 2>&1 || fail "no ping through the container"
ip netns exec peer iperf3 -s -D -B 192.0.2.2 || fail "iperf3 server"
ticks() { awk '{ print $14 + $15 }' "/proc/$QOR_PID/stat"; }
hz=$(getconf CLK_TCK)
for mtu in 1500 9000; do
  if [ "$(cat /sys/class/net/qor0/mtu)" != "$mtu" ]; then
    carriers=$(grep -cF "[lx_net] eth0: carrier on" "$QOR_LOG")
    ip link set qor0 mtu "$mtu"
    ip netns exec peer ip link set eth0 mtu "$mtu"
    wait_line "[lx_net] eth0: MTU $mtu" 60
    t=0
    until [ "$(grep -cF "[lx_net] eth0: carrier on" "$QOR_LOG")" -gt "$carriers" ]; do
      [ $t -ge 150 ] && fail "no carrier after MTU $mtu"; sleep 0.2; t=$((t + 1))
    done
    sleep 1
  fi
  for dir in tx rx; do
    c0=$(ticks)
    out=$(timeout $((secs + 60)) iperf3 -c 192.0.2.2 -t "$secs" -f m --connect-timeout 20000 \
      $([ $dir = rx ] && echo -R) 2>&1) || { echo "$out"; fail "iperf3 $dir at MTU $mtu"; }
    c1=$(ticks)
    mbps=$(echo "$out" | awk '/receiver/ { print $(NF-2) }' | tail -1)
    echo "mtu${mtu}_${dir}_mbps=$mbps" >> "$fig"
    echo "mtu${mtu}_${dir}_cpu_cs=$(( (c1 - c0) * 100 / hz ))" >> "$fig"
    echo "BENCH: MTU $mtu $dir: $mbps Mbit/s, $(( (c1 - c0) * 100 / hz )) cs"
  done
done
line=$(grep "\[lx_net\] rx frames " "$QOR_LOG" | tail -1)
echo "traffic_line=$line" >> "$fig"
