# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: the installed unit under systemd.
# systemd runs as PID 1 of a PID namespace of its own (as in a container),
# sharing the machine's /run, and starts qor-vfio@0000:00:03.0 from the
# unit as cmake --install writes it, with every hardening setting: the
# start waits for READY=1, the service serves traffic under its system
# call filter and device policy, the watchdog is pinged (and ends a
# process that stops pinging), the statistics socket answers, a restart
# keeps the TAP's address, and a stop is orderly. Only the log's place and the
# dependencies on boot targets (which this machine does not reach) are
# changed, in a drop-in.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

bdf=0000:00:03.0
unit=qor-vfio@$bdf.service
sh "$QOR_TOP/testvm/vfio-bind.sh" $bdf || fail "cannot bind $bdf to vfio-pci"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"

# the unit as installed, naming a bin directory of the build's binaries
bin=/run/qor-bin
mkdir -p $bin /run/systemd/system/qor-vfio@.service.d
ln -sf "$QOR_BUILD/linux_host/qor-vfio" $bin/qor-vfio
ln -sf "$QOR_TOP/scripts/qor-devbind" $bin/qor-devbind
ln -sf "$QOR_BUILD/linux_host/qor-stat" $bin/qor-stat
sed "s#@QOR_BINDIR@#$bin#g" "$QOR_BUILD/linux_host/qor-vfio@.service.in" > /run/systemd/system/qor-vfio@.service
: > "$QOR_LOG"
cat > /run/systemd/system/qor-vfio@.service.d/e2e.conf <<EOF
[Unit]
DefaultDependencies=no
[Service]
StandardOutput=null
StandardError=append:$QOR_LOG
EOF
cat > /run/systemd/system/qor-e2e.target <<'EOF'
[Unit]
Description=the end-to-end test's own boot target
DefaultDependencies=no
EOF

container=qor-e2e unshare --pid --fork --mount-proc /lib/systemd/systemd --system --unit=qor-e2e.target \
  --log-target=console --log-level=warning > /var/tmp/systemd.log 2>&1 &
sd=$!
# systemd takes bus clients of its own PID namespace only
t=0
until sdpid=$(cat /proc/$sd/task/$sd/children 2>/dev/null) && [ -n "$sdpid" ]; do
  [ $t -ge 50 ] && fail "systemd did not start"
  sleep 0.2; t=$((t + 1))
done
sdpid=${sdpid%% *}
systemctl() { nsenter -t "$sdpid" -p -m systemctl "$@"; }
# (jobs are queued with --no-block: waiting for them over this bus fails)
# waits up to $2 s until the unit's ActiveState is not $1 any more
state_after() {
  local from=$1 limit=$2 t=0 st
  while st=$(systemctl show -P ActiveState "$unit") && [ "$st" = "$from" ]; do
    [ $t -ge $((limit * 5)) ] && break
    sleep 0.2; t=$((t + 1))
  done
  echo "$st"
}
t=0
until [ "$(systemctl is-system-running 2>/dev/null)" = running ] || [ "$(systemctl is-system-running 2>/dev/null)" = degraded ]; do
  [ $t -ge 150 ] && { cat /var/tmp/systemd.log; fail "systemd did not come up"; }
  sleep 0.2; t=$((t + 1))
done
echo "E2E: systemd $(systemctl --version | head -1 | cut -d' ' -f2) up as PID 1 of its namespace"
tail -n +1 -f "$QOR_LOG" &

# the unit is "activating" until READY=1, sent once serving
start=$(date +%s)
systemctl --no-block start "$unit" || fail "systemctl start $unit failed"
[ "$(state_after inactive 30)" = activating ] || { systemctl status "$unit" --no-pager; fail "$unit did not start"; }
st=$(state_after activating 240)
[ "$st" = active ] || { systemctl status "$unit" --no-pager; fail "$unit: $st, not active"; }
grep -qF "driver is live; container serving" "$QOR_LOG" || fail "active before the container served"
echo "E2E: $unit active after $(( $(date +%s) - start )) s, once serving"
[ "$(systemctl show -P Type "$unit")" = notify ] || fail "not Type=notify"
# (its PID is the namespace's: the log lines are waited for alone)
QOR_PID=
wait_line "[lx_net] eth0: carrier on" 60
# the sandbox lets the polling threads be batch threads
grep -F "refused SCHED_BATCH" "$QOR_LOG" && fail "the unit refused the polling threads SCHED_BATCH"
pol=
for t in /proc/$(pidof qor-vfio)/task/*; do
  [ "$(cat "$t/comm")" = eth0-rx-0 ] && pol=$(chrt -p "$(basename "$t")" | sed -n 's/.*policy: //p')
done
[ "$pol" = SCHED_BATCH ] || fail "eth0-rx-0 under the unit: ${pol:-no such thread}, not SCHED_BATCH"
echo "E2E: eth0-rx-0 under the unit: $pol"

# what follows qor0 goes through the sandbox too: the link speed set on
# the TAP (ethtool ioctls), an MTU the driver refuses put back (rtnetlink)
speed=$(ethtool qor0 2>/dev/null | sed -n 's/^[[:space:]]*Speed: //p')
[ "$speed" = 1000Mb/s ] || fail "ethtool qor0: speed ${speed:-none}, not the NIC's 1000Mb/s"
mtu=$(cat /sys/class/net/qor0/mtu)
ip link set qor0 mtu 9600
t=0
until [ "$(cat /sys/class/net/qor0/mtu)" = "$mtu" ]; do
  [ $t -ge 150 ] && fail "qor0's MTU 9600 was not put back to $mtu"
  sleep 0.2; t=$((t + 1))
done
echo "E2E: under the sandbox qor0 shows $speed, and MTU 9600 was put back to $mtu"
ping_both_ways
iperf_both_ways 5
echo "E2E: status: $(systemctl show -P StatusText "$unit")"
systemctl show -P StatusText "$unit" | grep -q "^serving; carrier on; rx frames [1-9]" || fail "no status with the counters"
"$bin/qor-stat" $bdf | grep -E "^(link\.carrier|driver\.tx_packets|ring\.rx_frames) " | sed "s/^/E2E qor-stat: /"
# the watchdog: pinged, so no timeout in 40 s (more than WatchdogSec)
[ "$(systemctl show -P WatchdogUSec "$unit")" != 0 ] || fail "no watchdog"
sleep 40
[ "$(systemctl show -P NRestarts "$unit")" = 0 ] || fail "restarted: $(systemctl show -P Result "$unit")"
[ "$(systemctl show -P ActiveState "$unit")" = active ] || fail "no longer active"
echo "E2E: the watchdog kept quiet for 40 s (WatchdogSec=$(systemctl show -P WatchdogUSec "$unit"))"
grep -q "LX_UNIMPL\|container aborting\|Bad system call\|SIGSYS" "$QOR_LOG" && fail "the container trapped"
# the persistent TAP keeps its address over a restart
n=$(grep -c "eth0: carrier on" "$QOR_LOG")
systemctl --no-block restart "$unit" || fail "systemctl restart failed"
t=0
until [ "$(systemctl show -P NRestarts "$unit")" != 0 ] || [ "$(grep -c "container done" "$QOR_LOG")" -gt 0 ]; do
  [ $t -ge 150 ] && fail "the restart did not stop the container"
  sleep 0.2; t=$((t + 1))
done
st=$(state_after deactivating 30)
[ "$st" = activating ] && st=$(state_after activating 240)
[ "$st" = active ] || { systemctl status "$unit" --no-pager; fail "after the restart: $st, not active"; }
ip -4 addr show dev qor0 | grep -q "192.0.2.1/24" || fail "qor0 lost its address over the restart"
t=0
until [ "$(grep -c "eth0: carrier on" "$QOR_LOG")" -gt "$n" ]; do
  [ $t -ge 300 ] && fail "no carrier after the restart"
  sleep 0.2; t=$((t + 1))
done
sleep 3
ping -c 3 -W 20 192.0.2.2 > /dev/null 2>&1 || fail "no ping after the restart"
echo "E2E: restarted; qor0 kept 192.0.2.1/24 and carries traffic"
# a process that stops pinging is ended by the watchdog and started again
pid=$(pidof qor-vfio) || fail "no qor-vfio process"
kill -STOP "$pid"
stopped_at=$(date +%s)
t=0
until [ "$(systemctl show -P NRestarts "$unit")" = 1 ]; do
  [ $(( $(date +%s) - stopped_at )) -ge 90 ] && fail "no restart within 90 s of the last ping"
  sleep 0.2; t=$((t + 1))
done
st=$(state_after activating 240)
[ "$st" = active ] || { systemctl status "$unit" --no-pager; fail "after the watchdog's restart: $st, not active"; }
echo "E2E: a process that stopped pinging was ended by the watchdog and restarted $(( $(date +%s) - stopped_at )) s after it stopped; it serves again"
ping -c 3 -W 20 192.0.2.2 > /dev/null 2>&1 || fail "no ping after the watchdog's restart"

done_before=$(grep -c "\[qor\] container done" "$QOR_LOG")
systemctl --no-block stop "$unit" || fail "systemctl stop failed"
st=$(state_after active 30)
[ "$st" = deactivating ] && st=$(state_after deactivating 30)
[ "$st" = inactive ] || fail "after the stop: $st"
[ "$(systemctl show -P Result "$unit")" = success ] || fail "the stop ended with $(systemctl show -P Result "$unit")"
[ "$(grep -c "\[qor\] container done" "$QOR_LOG")" -gt "$done_before" ] || fail "no orderly stop"
echo "E2E: stopped in order"
nsenter -t "$sdpid" -p -m systemd-analyze security --no-pager "$unit" 2>/dev/null | tail -1 | sed "s/^/E2E /"
kill "$sd" 2>/dev/null
echo "E2E: the hardened unit under systemd passed"
