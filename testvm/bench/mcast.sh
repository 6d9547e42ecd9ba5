# SPDX-License-Identifier: GPL-2.0-only
# Benchmark job, inside the test machine: multicast through qor-vfio with
# the NIC taking all multicast (--multicast all) and with the exact list
# (--multicast exact), in this one boot. A receiver on qor0 has joined
# 239.1.2.3 before the container starts (so the exact list has it); the
# peer sends rounds of one datagram to that group and one to each of 16
# groups nobody joined. Figures to $RESULTS/figures as key=value lines.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
fig=$RESULTS/figures
: > "$fig"
py=(/usr/bin/python3 "$QOR_TOP/testvm/e2e/netpeer.py")
rounds=${QOR_BENCH_ROUNDS:-2000}
others=()
for i in $(seq 1 16); do others+=(239.9.0.$i); done

sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:03.0 || fail "cannot bind 0000:00:03.0 to vfio-pci"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
for mode in all exact; do
  "${py[@]}" mrecv 239.1.2.3 5000 192.0.2.1 40 > /dev/shm/mrecv.out &
  mr=$!
  t=0; until grep -q ready /dev/shm/mrecv.out; do [ $t -ge 50 ] && fail "no receiver"; sleep 0.1; t=$((t + 1)); done
  start_container_args "$QOR_BUILD/linux_host/qor-vfio" --multicast "$mode"
  wait_line "driver is live; container serving" 180
  wait_line "[lx_net] eth0: carrier on" 60
  sleep 2
  ping -c 1 -W 20 192.0.2.2 > /dev/null 2>&1 || fail "no ping through the container"
  tap0=$(cat /sys/class/net/qor0/statistics/rx_packets)
  c0=$(ticks "$QOR_PID"); s0=$(date +%s%N)
  ip netns exec peer "${py[@]}" mflood 5000 192.0.2.2 "$rounds" 239.1.2.3 "${others[@]}"
  s1=$(date +%s%N)
  sleep 2
  c1=$(ticks "$QOR_PID")
  tap1=$(cat /sys/class/net/qor0/statistics/rx_packets)
  kill "$mr" 2>/dev/null; wait "$mr" 2>/dev/null
  got=$(tail -1 /dev/shm/mrecv.out); [ "$got" = ready ] && got=0
  kill "$QOR_PID"; wait "$QOR_PID" 2>/dev/null
  {
    echo "${mode}_sent=$((rounds * 17))"
    echo "${mode}_joined_sent=$rounds"
    echo "${mode}_joined_received=$got"
    echo "${mode}_tap_frames=$((tap1 - tap0))"
    echo "${mode}_cpu_cs=$(( (c1 - c0) * 100 / hz ))"
    echo "${mode}_send_ms=$(( (s1 - s0) / 1000000 ))"
  } >> "$fig"
  echo "BENCH: $mode: $(grep "^${mode}_" "$fig" | tr '\n' ' ')"
done
