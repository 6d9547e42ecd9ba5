# SPDX-License-Identifier: GPL-2.0-only
# Guest job: where the time goes through the container. The scheduler's
# wake-ups and switches, interrupts, the network stack's transmit/receive
# points and a few system calls are traced with ftrace during 20 pings
# 100 ms apart, or with TRACE_IPERF=ARGS during half a second of iperf3 ARGS (e.g.
# -R); the trace is left in the results dir (trace.txt) for reading.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
peer=192.0.2.2
serve_container
ping -c 3 -W 5 "$peer" > /dev/null || fail "no answer"
T=/sys/kernel/tracing
mountpoint -q $T || mount -t tracefs nodev $T
echo 0 > $T/tracing_on
# a small buffer: the guest formats the trace slowly under TCG
echo 1024 > $T/buffer_size_kb
: > $T/trace
for e in sched/sched_wakeup sched/sched_switch irq/irq_handler_entry net/net_dev_queue \
         net/netif_receive_skb net/napi_gro_receive_entry syscalls/sys_enter_futex \
         syscalls/sys_exit_futex syscalls/sys_enter_writev syscalls/sys_exit_readv \
         syscalls/sys_enter_readv syscalls/sys_exit_read syscalls/sys_enter_epoll_wait \
         syscalls/sys_exit_epoll_wait; do
  [ -e $T/events/$e/enable ] && echo 1 > $T/events/$e/enable
done
if [ -n "${TRACE_IPERF:-}" ]; then
  ip netns exec peer iperf3 -s -D -B "$peer" || fail "iperf3 server"
  sleep 1
  timeout 60 iperf3 -c "$peer" -t 6 $TRACE_IPERF > "$RESULTS/iperf.txt" 2>&1 &
  sleep 2
  echo 1 > $T/tracing_on
  sleep 0.5
  echo 0 > $T/tracing_on
  wait
  tail -4 "$RESULTS/iperf.txt"
else
  echo 1 > $T/tracing_on
  ping -c 20 -i 0.1 "$peer" > "$RESULTS/ping.txt" 2>&1
  echo 0 > $T/tracing_on
fi
cat $T/trace > "$RESULTS/trace.txt"
[ -f "$RESULTS/ping.txt" ] && tail -3 "$RESULTS/ping.txt"
ps -eLo tid,comm | grep -E 'qor|vfio|irq|ping|e1000|eth0' > "$RESULTS/threads.txt"
echo "TRACE done"
