# SPDX-License-Identifier: GPL-2.0-only
# Guest job: TCP RX from the in-guest far end (iperf3 -R, 8 s) with the
# container's threads at the scheduling classes each mode sets from the
# outside (chrt, renice), all in one boot, mode after mode each round.
# PRIO_MODES: space-separated modes, each HOW:THREAD,THREAD[+HOW:...]
# with HOW fifo (SCHED_FIFO 50), nice (nice -10), niceN (nice -N),
# batch (SCHED_BATCH: its wake-ups preempt no one) or other; every mode
# starts with all threads ordinary. PRIO_BIN: the container (default
# qor-vfio), PRIO_ROUNDS rounds (default 4). PRIO_UDP=1: UDP 64-byte
# datagrams received per second (iperf3 -u -l 64 -b 0 -R) instead.
# PRIO_TRACE=1: each run also records the scheduler's events over 3 s
# and writes RESULTS/prio-trace-rROUND-MODE.txt (testvm/bench/sched-trace.py:
# who held the reader's CPU while it waited, every task's CPU).
#   testvm/run.sh -o DIR testvm/bench/prio.sh "PRIO_MODES=fifo:eth0-rx-0 fifo:eth0-rx-0,qor-napi"
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
peer=192.0.2.2
sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:03.0 || fail "bind"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "net"
start_container "${PRIO_BIN:-$QOR_BUILD/linux_host/qor-vfio}"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
ip netns exec peer iperf3 -s -D -B "$peer" || fail "iperf3 server"
ping -c 3 -W 20 "$peer" > /dev/null || fail "no answer"
# iperf3 -R for 8 s with arguments $2...; with PRIO_TRACE the scheduler's
# events from 2 s in, for the trace file of $1
run_rx() {
  local tag=$1 out=/var/tmp/prio-iperf ip
  shift
  timeout 60 iperf3 -c "$peer" -t 8 -R "$@" > "$out" 2>&1 &
  ip=$!
  if [ -n "${PRIO_TRACE:-}" ]; then
    sleep 2
    perf record -q -a -e sched:sched_switch -e sched:sched_wakeup -o /var/tmp/prio.data -- sleep 3 \
      > /dev/null 2>&1
    perf script -i /var/tmp/prio.data -F tid,cpu,time,event,trace 2>/dev/null |
      /usr/bin/python3 "$QOR_TOP/testvm/bench/sched-trace.py" --comm iperf3 \
      > "$RESULTS/prio-trace-$tag.txt" 2>&1
    rm -f /var/tmp/prio.data
  fi
  wait $ip
  cat "$out"
}
mbps() { run_rx "$1" -f m | awk '/receiver/ { print $(NF-2); exit }'; }
# UDP 64-byte datagrams the receiver got per second, as bench/vs-native.sh counts them
udp_pps() {
  run_rx "$1" -u -l 64 -b 0 | awk '/receiver/ {
    for (i = 1; i <= NF; i++) {
      if ($i ~ /^[0-9.]+-[0-9.]+$/) { split($i, t, "-"); secs = t[2] - t[1] }
      if ($i ~ /^[0-9]+\/[0-9]+$/) { split($i, n, "/"); got = n[2] - n[1] }
    }
    if (secs > 0) printf "%.0f\n", got / secs }'
}
set_prio() {
  local t n part how names tid
  for t in /proc/$QOR_PID/task/*; do
    n=$(cat $t/comm); tid=$(basename $t)
    chrt -o -p 0 "$tid"; renice -n 0 -p "$tid" > /dev/null
    for part in ${1//+/ }; do
      how=${part%%:*} names=${part#*:}
      case ",$names," in *",$n,"*)
        case $how in
          fifo) chrt -f -p 50 "$tid" ;;
          batch) chrt -b -p 0 "$tid" ;;
          nice) renice -n -10 -p "$tid" > /dev/null ;;
          nice*) renice -n "-${how#nice}" -p "$tid" > /dev/null ;;
        esac ;;
      esac
    done
  done
}
for r in $(seq 1 ${PRIO_ROUNDS:-4}); do
  for mode in other:none ${PRIO_MODES:-fifo:eth0-rx-0}; do
    set_prio "$mode"
    if [ -n "${PRIO_UDP:-}" ]; then
      echo "PRIO round $r $mode: UDP 64 B RX $(udp_pps "r$r-${mode//[:,+]/_}") pkt/s"
    else
      echo "PRIO round $r $mode: TCP RX $(mbps "r$r-${mode//[:,+]/_}") Mbit/s"
    fi
  done
done
set_prio other:none
stop_container
