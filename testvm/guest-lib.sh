# SPDX-License-Identifier: GPL-2.0-only
# Helpers for jobs inside the test machine (sourced; bash).
QOR_LOG=${QOR_LOG:-/var/tmp/qor.log}
RESULTS=/run/qor-results

fail() {
  sleep 0.5  # let the log follower catch up
  echo "E2E FAIL: $*"
  exit 1
}

# qor-vfio (or another container binary) in the background, its log in
# $QOR_LOG, its pid in QOR_PID. The log is also followed onto the job's
# output, so that it reaches the console even if the machine hangs.
start_container() {
  start_container_args "$1"
}

# The same with arguments for the binary: start_container_args BIN ARG...
start_container_args() {
  local bin=$1
  shift
  [ -x "$bin" ] || fail "no container binary $bin (build it first)"
  : > "$QOR_LOG"
  "$bin" "$@" > /dev/null 2> "$QOR_LOG" &
  QOR_PID=$!
  tail -n +1 --pid=$QOR_PID -f "$QOR_LOG" &
  QOR_FOLLOW=$!
}

# Runs a container binary that is expected to end by itself within 120 s
# with status 0 (no usable device).
run_to_exit() {
  local bin=$1 name rc
  name=$(basename "$bin")
  QOR_PID=
  start_container "$bin"
  timeout 120 tail --pid="$QOR_PID" -f /dev/null
  kill -0 "$QOR_PID" 2>/dev/null && fail "$name still running after 120 s"
  wait "$QOR_PID"; rc=$?
  [ "$rc" -eq 0 ] || fail "$name exited with $rc, expected 0"
}

# Sends SIGTERM; the container must end with status 0 within 30 s.
stop_container() {
  local t=0 rc
  kill -TERM "$QOR_PID"
  while kill -0 "$QOR_PID" 2>/dev/null; do
    [ $t -ge 150 ] && fail "still running 30 s after SIGTERM"
    sleep 0.2; t=$((t + 1))
  done
  wait "$QOR_PID"; rc=$?
  sleep 0.5  # the log follower
  [ "$rc" -eq 0 ] || fail "exited $rc after SIGTERM, expected 0"
  echo "E2E: stopped by SIGTERM in about $((t / 5)) s, status 0"
}

# The driver's statistic $1 (its ethtool -S name) as a SIGUSR1 makes the
# container write it now.
driver_stat() {
  local name=$1 n t=0
  n=$(grep -c "^\[lx_net\] eth0: $name=" "$QOR_LOG")
  kill -USR1 "$QOR_PID"
  until [ "$(grep -c "^\[lx_net\] eth0: $name=" "$QOR_LOG")" -gt "$n" ]; do
    [ $t -ge 100 ] && fail "no statistic $name after SIGUSR1"
    sleep 0.2; t=$((t + 1))
  done
  grep "^\[lx_net\] eth0: $name=" "$QOR_LOG" | tail -1 | sed 's/.*=//'
}

# Waits up to $2 seconds for a line containing the fixed string $1 in the
# container log; fails when the time is up or the container has ended.
wait_line() {
  local pat=$1 limit=$2 t=0
  while ! grep -qF -- "$pat" "$QOR_LOG"; do
    if [ -n "${QOR_PID:-}" ] && ! kill -0 "$QOR_PID" 2>/dev/null; then
      wait "$QOR_PID"; local rc=$?
      grep -qF -- "$pat" "$QOR_LOG" && return 0
      fail "the container ended (status $rc) before logging '$pat'"
    fi
    [ $t -ge $((limit * 5)) ] && fail "no '$pat' within $limit s"
    sleep 0.2
    t=$((t + 1))
  done
}

# The lines containing each of the fixed strings, in this order.
# The container serving the 82574L: the function on vfio-pci, the network
# of net-setup.sh, qor-vfio started and its carrier up.
serve_container() {
  sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:03.0 || fail "cannot bind 0000:00:03.0 to vfio-pci"
  sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
  start_container "$QOR_BUILD/linux_host/qor-vfio"
  wait_line "driver is live; container serving" 180
  wait_line "[lx_net] eth0: carrier on" 60
}

expect_in_order() {
  local last=0 pat n
  for pat in "$@"; do
    n=$(grep -nF -- "$pat" "$QOR_LOG" | head -1 | cut -d: -f1)
    [ -n "$n" ] || fail "missing line: '$pat'"
    [ "$n" -gt "$last" ] || fail "'$pat' (line $n) comes before the line expected ahead of it (line $last)"
    last=$n
  done
}

save_log() {
  cp "$QOR_LOG" "$RESULTS/qor.log" 2>/dev/null || true
}

# 20 pings of $3 bytes to $2, run by "$1" (empty, or "ip netns exec peer");
# fails unless every one is answered.
pings() {
  local where=$1 dst=$2 size=$3 out
  out=$($where ping -c 20 -i 0.2 -W 5 -s "$size" "$dst" 2>&1) || true
  echo "$out" | tail -2 | sed "s/^/E2E ping $size to $dst: /"
  echo "$out" | grep -q " 20 received, 0% packet loss" || { echo "$out"; fail "ping -s $size $dst lost frames"; }
}

# Pings both ways through the container, small and full-sized frames.
ping_both_ways() {
  local size
  # ARP first, so that the counted runs start with resolved neighbours
  ping -c 1 -W 20 192.0.2.2 > /dev/null 2>&1 || fail "first ping to 192.0.2.2 got no answer"
  for size in 56 1472; do
    pings "" 192.0.2.2 "$size"
    pings "ip netns exec peer" 192.0.2.1 "$size"
  done
}

# iperf3 for $1 seconds each way between the TAP side and the far end.
iperf_both_ways() {
  local secs=$1 dir out
  ip netns exec peer iperf3 -s -D -B 192.0.2.2 || fail "iperf3 server"
  sleep 1
  for dir in "" "-R"; do
    out=$(timeout $((secs + 80)) iperf3 -c 192.0.2.2 -t "$secs" --connect-timeout 20000 $dir 2>&1) \
      || { echo "$out"; fail "iperf3 ${dir:-(host to wire)} did not complete"; }
    echo "$out" | grep -E "sender|receiver" | sed "s/^/E2E iperf3 ${dir:--} /"
  done
}

# $1 MiB of random bytes through the container each way, compared end to
# end. The NIC computes the checksums of what it reads (offloads), so a
# buffer handed back before the NIC was done with it would pass TCP and
# show only here.
transfer_checked() {
  local mib=$1 src=/dev/shm/e2e-src got=/dev/shm/e2e-got want port dir
  # the listener starts in the background: on a loaded machine it may not
  # listen yet when the sender connects, so a refused connect is tried
  # again (for up to 15 s) rather than taken as the path's failure
  local listener_retry="retry=60,interval=0.25"
  head -c $((mib * 1048576)) /dev/urandom > "$src" || fail "no test data"
  want=$(sha256sum < "$src")
  for dir in out in; do
    rm -f "$got"
    if [ $dir = out ]; then
      port=5301
      ip netns exec peer timeout 90 socat -u TCP-LISTEN:$port,bind=192.0.2.2,reuseaddr \
        "CREATE:$got" &
      timeout 90 socat -u "OPEN:$src" TCP:192.0.2.2:$port,connect-timeout=20,$listener_retry \
        || fail "transfer to the wire did not complete"
    else
      port=5302
      timeout 90 socat -u TCP-LISTEN:$port,bind=192.0.2.1,reuseaddr "CREATE:$got" &
      ip netns exec peer timeout 90 socat -u "OPEN:$src" TCP:192.0.2.1:$port,connect-timeout=20,$listener_retry \
        || fail "transfer from the wire did not complete"
    fi
    wait $! || fail "the receiving end of the $dir transfer failed"
    [ "$(sha256sum < "$got")" = "$want" ] || fail "the $dir transfer arrived changed"
    echo "E2E: $mib MiB $dir through the container arrived intact"
  done
  rm -f "$src" "$got"
}

# The traffic line must account for every frame that crossed since the
# container started: lets the last segments settle, then compares the next
# line with the far end's and the TAP's counters. $1: frames the NIC or its
# driver dropped on receive by their own count (default 0), which never
# reach the container; $2: frames the wire lost on the way to the far end
# by its own count (default 0).
check_frames() {
  sleep 2
  local nic_drops=${1:-0} wire_drops=${2:-0}
  local peer_tx peer_rx tap_tx tap_rx n t line
  peer_tx=$(ip netns exec peer cat /sys/class/net/eth0/statistics/tx_packets)
  peer_rx=$(ip netns exec peer cat /sys/class/net/eth0/statistics/rx_packets)
  tap_tx=$(cat /sys/class/net/qor0/statistics/tx_packets)
  tap_rx=$(cat /sys/class/net/qor0/statistics/rx_packets)
  n=$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")
  t=0
  while [ "$(grep -c "\[lx_net\] rx frames " "$QOR_LOG")" -le "$n" ]; do
    [ $t -ge 100 ] && fail "no traffic line after the traffic"
    sleep 0.2; t=$((t + 1))
  done
  line=$(grep "\[lx_net\] rx frames " "$QOR_LOG" | tail -1)
  echo "E2E traffic line: $line"
  echo "E2E peer eth0: tx $peer_tx rx $peer_rx; qor0: tx $tap_tx rx $tap_rx"
  field() { echo "$line" | sed -n "s/.* $1 \([0-9][0-9]*\).*/\1/p"; }
  local rxf rxd txf prod cons kdrops
  rxf=$(field "rx frames"); rxd=$(field "rx dropped"); txf=$(field "tx frames")
  prod=$(field "ring prod"); cons=$(field "cons"); kdrops=$(field "kdrops")
  [ -n "$rxf" ] && [ -n "$txf" ] && [ -n "$prod" ] || fail "cannot read the traffic line"
  # wire -> driver -> ring -> TAP
  [ "$rxf" -eq "$tap_rx" ] || fail "rx frames $rxf, but the TAP received $tap_rx"
  # TAP -> ring -> driver -> wire
  # kdrops: the host's drops and those of the TAP itself (never sent to it)
  local tap_txd txs rxs bad
  tap_txd=$(cat /sys/class/net/qor0/statistics/tx_dropped)
  [ $((txf + kdrops)) -eq $((tap_tx + tap_txd)) ] \
    || fail "tx frames $txf + kdrops $kdrops, but the TAP sent $tap_tx and dropped $tap_txd"
  [ "$cons" -eq "$prod" ] || fail "ring cons $cons behind prod $prod"
  if echo "$line" | grep -q " | features "; then
    # a negotiated ring: indices count slots, super-frames count their segments
    txs=$(field "tx segs"); rxs=$(field "rx segs"); bad=$(field "tx bad")
    [ "$bad" -eq 0 ] || fail "$bad malformed TX frames"
    [ $((peer_rx + wire_drops)) -eq "$txs" ] \
      || fail "tx segs $txs, but the peer received $peer_rx and the wire lost $wire_drops"
    [ $((rxs + rxd + nic_drops)) -eq "$peer_tx" ] \
      || fail "rx segs $rxs + dropped $rxd + the NIC's $nic_drops, but the peer sent $peer_tx"
  else
    [ "$txf" -eq "$prod" ] || fail "tx frames $txf, but $prod were produced"
    [ $((peer_rx + wire_drops)) -eq "$txf" ] \
      || fail "tx frames $txf, but the peer received $peer_rx and the wire lost $wire_drops"
    [ $((rxf + rxd + nic_drops)) -eq "$peer_tx" ] \
      || fail "rx frames $rxf + dropped $rxd + the NIC's $nic_drops, but the peer sent $peer_tx"
  fi
}

# Reports each change of qor0's carrier as the host side flips the NIC's
# link (flap.host.sh, which waits for each report before the next flip):
# "E2E flap: ready for N flaps" first, then one line per change, until the
# carrier has come back N times.
follow_carrier() {
  local flaps=$1 i line c carrier=1 downs=0 ups=0
  # The TAP's link events as this side's stack sees them. An alias change is
  # an event too: the first one the monitor shows proves that it listens.
  coproc MON { exec ip -o monitor link dev qor0; }
  i=0
  until ip link set dev qor0 alias "qor-flap-$i" && read -r -t 1 -u "${MON[0]}" line; do
    i=$((i + 1))
    [ $i -lt 20 ] || fail "ip monitor shows no events"
  done
  echo "E2E flap: ready for $flaps flaps"
  while [ $ups -lt $flaps ]; do
    read -r -t 60 -u "${MON[0]}" line \
      || fail "qor0's carrier did not change within 60 s (after $downs down, $ups up)"
    case $line in
      *"qor0:"*NO-CARRIER*) c=0 ;;
      *"qor0:"*LOWER_UP*) c=1 ;;
      *) continue ;;
    esac
    [ "$c" -ne "$carrier" ] || continue
    carrier=$c
    # the next flip waits for this report, so the state holds while it is read
    [ "$(cat /sys/class/net/qor0/carrier)" = "$c" ] || fail "qor0's carrier is not $c after the event saying so"
    if [ "$c" -eq 0 ]; then downs=$((downs + 1)); else ups=$((ups + 1)); fi
    echo "E2E flap: qor0 carrier $c ($downs down, $ups up)"
  done
  kill "$MON_PID" 2>/dev/null
}
