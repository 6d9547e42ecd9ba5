# SPDX-License-Identifier: GPL-2.0-only
# Guest job: the CPU each of the container's threads uses while iperf3
# runs through it, both ways, over 4 s in the middle of an 8 s run, from
# /proc/PID/task/*/stat; with the whole guest's busy time. THREADS_IGB=1
# has qor-vfio-igb drive the 82576 instead of qor-vfio the 82574L, with
# THREADS_ARGS for it (--cpus 1); THREADS_STREAMS=P runs P TCP streams.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
peer=192.0.2.2
streams=${THREADS_STREAMS:-1}
if [ -n "${THREADS_IGB:-}" ]; then
  sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:06.0 || fail "cannot bind 0000:00:06.0 to vfio-pci"
  QOR_TAP_MAC=52:54:00:00:00:05 sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
  # shellcheck disable=SC2086
  start_container_args "$QOR_BUILD/linux_host/qor-vfio-igb" --device 0000:00:06.0 ${THREADS_ARGS:-}
  wait_line "driver is live; container serving" 180
  wait_line "[lx_net] eth0: carrier on" 60
else
  serve_container
fi
ip netns exec peer iperf3 -s -D -B "$peer" || fail "iperf3 server"
sleep 1
snap() { for t in /proc/$QOR_PID/task/*; do echo "$(cat $t/comm) $(awk '{ print $14 + $15 }' $t/stat)"; done | sort; }
for args in "" "-R"; do
  timeout 60 iperf3 -c "$peer" -t 8 -P "$streams" $args > "$RESULTS/iperf.txt" 2>&1 &
  ip3=$!
  sleep 2
  a=$(snap); read -r u0 d0 < /proc/uptime
  sleep 4
  b=$(snap); read -r u1 d1 < /proc/uptime
  wait $ip3
  echo "THREADS iperf3 -P $streams $args: $(grep receiver "$RESULTS/iperf.txt" | tail -1 | sed 's/.* \([0-9.]* [MG]bits\/sec\).*/\1/')"
  join <(echo "$a") <(echo "$b") | awk -v hz="$(getconf CLK_TCK)" '{ printf "THREADS   %-16s %5.1f %% of a vCPU\n", $1, ($3 - $2) * 100 / hz / 4 }'
  awk -v u="$u0 $u1" -v d="$d0 $d1" -v n="$(nproc)" 'BEGIN { split(u, a, " "); split(d, b, " "); s = a[2] - a[1]; printf "THREADS   whole guest busy  %5.1f %% of %d vCPUs\n", (n * s - (b[2] - b[1])) / s * 100, n }'
done
