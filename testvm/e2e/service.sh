# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: qor-vfio as a Type=notify service.
# A stand-in for the service manager's end of the protocol
# (qor_notify_listen) receives the notifications: READY=1 once serving,
# STATUS= with the carrier and the counters, WATCHDOG=1 with each traffic
# line, STOPPING=1 at the stop. The statistics socket is read with qor-stat
# during iperf3, and afterwards its answer is held against the driver's
# own counters (SIGUSR1), the traffic line and the TAP's.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

bdf=0000:00:03.0
notify=/run/qor-notify.sock
nlog=/var/tmp/notify.log
stat=$QOR_BUILD/linux_host/qor-stat
sh "$QOR_TOP/testvm/vfio-bind.sh" $bdf || fail "cannot bind $bdf to vfio-pci"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"

"$QOR_BUILD/linux_host/tests/qor_notify_listen" "$notify" > "$nlog" &
listener=$!
sleep 0.5
export NOTIFY_SOCKET=$notify WATCHDOG_USEC=30000000 RUNTIME_DIRECTORY=/run/qor
start_container "$QOR_BUILD/linux_host/qor-vfio"
unset NOTIFY_SOCKET WATCHDOG_USEC
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
served_at=$(date +%s)

# ready only once serving, and said once
t=0
until grep -q " READY=1|STATUS=serving; " "$nlog"; do
  [ $t -ge 50 ] && { cat "$nlog"; fail "no READY=1 after serving"; }
  sleep 0.2; t=$((t + 1))
done
[ "$(grep -c "READY=1" "$nlog")" -eq 1 ] || { cat "$nlog"; fail "READY=1 more than once"; }
grep -F "READY=1" "$nlog" | sed "s/^/E2E notify: /"
[ -S /run/qor/$bdf.sock ] || fail "no statistics socket /run/qor/$bdf.sock"

ping -c 1 -W 20 192.0.2.2 > /dev/null 2>&1 || fail "no ping through the container"
# the socket while iperf3 runs
ip netns exec peer iperf3 -s -D -B 192.0.2.2 || fail "iperf3 server"
sleep 1
timeout 100 iperf3 -c 192.0.2.2 -t 10 --connect-timeout 20000 > /var/tmp/iperf.log 2>&1 &
iperf=$!
sleep 5
"$stat" --json $bdf > /var/tmp/stat-busy.json || fail "qor-stat under iperf3 failed"
"$stat" $bdf > /var/tmp/stat-busy.txt || fail "qor-stat (table) under iperf3 failed"
wait $iperf || { cat /var/tmp/iperf.log; fail "iperf3 did not complete"; }
busy_tx=$(sed -n 's/^driver\.tx_packets  *\([0-9]*\)$/\1/p' /var/tmp/stat-busy.txt)
[ "${busy_tx:-0}" -gt 1000 ] || { cat /var/tmp/stat-busy.txt; fail "qor-stat under iperf3: tx_packets ${busy_tx:-none}"; }
echo "E2E qor-stat under iperf3: driver.tx_packets $busy_tx, $(grep -c . /var/tmp/stat-busy.txt) lines"
grep -q '"carrier": true' /var/tmp/stat-busy.json || fail "the JSON says no carrier"
grep -q '"driver": "e1000e"' /var/tmp/stat-busy.json || fail "the JSON names no driver"

# Idle now: the snapshot against the driver's own statistics (SIGUSR1)
# and the next traffic line, which count the same frames.
sleep 3
"$stat" $bdf > /var/tmp/stat-idle.txt || fail "qor-stat failed"
val() { sed -n "s/^$1  *\([0-9]*\)\$/\1/p" /var/tmp/stat-idle.txt; }
# without an address: the one instance there is
"$stat" | grep -q "^device\.pci  *$bdf\$" || fail "qor-stat without an address did not find $bdf"
kill -USR1 "$QOR_PID"
wait_line "[lx_net] eth0: tx_packets=" 20
sleep 1
for c in rx_packets tx_packets rx_bytes tx_bytes; do
  want=$(grep "^\[lx_net\] eth0: $c=" "$QOR_LOG" | tail -1 | cut -d= -f2)
  got=$(val "driver\\.$c")
  [ -n "$got" ] && [ "$got" = "$want" ] || fail "qor-stat driver.$c ${got:-none}, SIGUSR1 says $want"
  echo "E2E: driver.$c $got on the socket and in SIGUSR1's lines"
done
tap_rx=$(cat /sys/class/net/qor0/statistics/rx_packets)
[ "$(val 'ring\.rx_frames')" = "$tap_rx" ] || fail "ring.rx_frames $(val 'ring\.rx_frames'), the TAP received $tap_rx"
line=$(grep "\[lx_net\] rx frames " "$QOR_LOG" | tail -1)
echo "$line" | grep -q "tx frames $(val 'ring\.tx_frames') " || fail "ring.tx_frames $(val 'ring\.tx_frames') but: $line"
echo "E2E: ring counters agree with the traffic line and the TAP ($tap_rx frames to it)"

# a ping with each traffic line, and the status follows the counters
sleep 6
secs=$(( $(date +%s) - served_at ))
pings=$(grep -c " WATCHDOG=1$" "$nlog")
echo "E2E: $pings watchdog pings in $secs s of serving"
[ "$pings" -ge $((secs / 5 - 2)) ] || { cat "$nlog"; fail "$pings watchdog pings in $secs s"; }
grep " STATUS=serving; carrier on; rx frames [1-9]" "$nlog" | tail -1 | sed "s/^/E2E notify: /"
grep -q " STATUS=serving; carrier on; rx frames [1-9][0-9]* dropped [0-9]*, tx frames [1-9]" "$nlog" \
  || { cat "$nlog"; fail "no STATUS= with the carrier and the counters"; }

# the orderly stop says so first, and takes its socket along
kill -TERM "$QOR_PID"
timeout 30 tail --pid="$QOR_PID" -f /dev/null || fail "still running 30 s after SIGTERM"
wait "$QOR_PID"; rc=$?
[ "$rc" -eq 0 ] || fail "exited $rc after SIGTERM"
grep -q " STOPPING=1|STATUS=stopping$" "$nlog" || { cat "$nlog"; fail "no STOPPING=1"; }
[ ! -e /run/qor/$bdf.sock ] || fail "the statistics socket outlived the stop"
"$stat" $bdf > /dev/null 2> /var/tmp/stat-gone.txt && fail "qor-stat answered with nobody serving"
sed "s/^/E2E qor-stat after the stop: /" /var/tmp/stat-gone.txt
kill "$listener"
cp "$nlog" "$RESULTS/" 2>/dev/null
echo "E2E: service notifications, watchdog and statistics socket passed"
