# SPDX-License-Identifier: GPL-2.0-only
# Guest job: the CPU each of the container's threads uses while iperf3
# runs through it (TRACE_IPERF=ARGS, e.g. -R), over 4 s in the middle of
# an 8 s run, from /proc/PID/task/*/stat; with the whole guest's busy time.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
peer=192.0.2.2
serve_container
ip netns exec peer iperf3 -s -D -B "$peer" || fail "iperf3 server"
sleep 1
snap() { for t in /proc/$QOR_PID/task/*; do echo "$(cat $t/comm) $(awk '{ print $14 + $15 }' $t/stat)"; done | sort; }
for args in "" "-R"; do
  timeout 60 iperf3 -c "$peer" -t 8 $args > "$RESULTS/iperf.txt" 2>&1 &
  ip3=$!
  sleep 2
  a=$(snap); read -r u0 d0 < /proc/uptime
  sleep 4
  b=$(snap); read -r u1 d1 < /proc/uptime
  wait $ip3
  echo "THREADS iperf3 $args: $(grep receiver "$RESULTS/iperf.txt" | awk '{ print $7, $8 }')"
  join <(echo "$a") <(echo "$b") | awk -v hz="$(getconf CLK_TCK)" '{ printf "THREADS   %-16s %5.1f %% of a vCPU\n", $1, ($3 - $2) * 100 / hz / 4 }'
  awk -v u="$u0 $u1" -v d="$d0 $d1" -v n="$(nproc)" 'BEGIN { split(u, a, " "); split(d, b, " "); s = a[2] - a[1]; printf "THREADS   whole guest busy  %5.1f %% of %d vCPUs\n", (n * s - (b[2] - b[1])) / s * 100, n }'
done
