# SPDX-License-Identifier: GPL-2.0-only
# Guest job: where the whole guest's CPU goes while TCP is received, for
# the in-kernel e1000e and then for the container on the same NIC, in one
# boot (run with testvm/run.sh -F -H testvm/bench/far-end.sh: the sender
# is the far end outside the machine, so the guest only receives). Each
# case samples every vCPU with perf (cpu-clock, PROFILE_HZ per vCPU,
# kernel and user space, call chains) over PROFILE_SECS s in the middle
# of a run, and takes the guest's busy time, context switches and
# interrupts from /proc/stat, its busy time also from the idle time the
# guest clocks (/proc/uptime: the tick misses short bursts out of idle),
# and the container's threads from
# /proc/PID/task. Cases (PROFILE_CASES, default all three): "rate", TCP
# RX at the fixed rate PROFILE_RATE (default 200M); "full", at full
# speed; "peer", at full speed from the far end inside the machine (the
# virtio NIC in netns "peer", as bench/vs-native.sh measures TCP RX, the
# sender's CPU in the guest too). The same three the other way, the guest
# sending through qor0 (iperf3 without -R): "txrate", "txfull", "txpeer".
# PROFILE_BIN: the container (default qor-vfio
# of QOR_BUILD). Results: RESULTS/profile-PHASE-CASE.txt (perf's tables:
# by thread, by thread and function, by function with its callers for
# the top ones) and RESULTS/figures (key=value lines); with PROFILE_KEEP
# set, also perf's data (RESULTS/perf-PHASE-CASE.data) and the kernel's
# symbols (RESULTS/kallsyms) for perf report outside the machine.
# PROFILE_SWITCHES=1 also records every context switch with its call
# chain (where each thread goes to sleep), in the kept data.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
bdf=0000:00:03.0
dev=/sys/bus/pci/devices/$bdf
far=${QOR_FAR:?run with testvm/run.sh -F}
peer=192.0.2.2
rate=${PROFILE_RATE:-200M}
secs=${PROFILE_SECS:-8}
phz=${PROFILE_HZ:-499}
bin=${PROFILE_BIN:-$QOR_BUILD/linux_host/qor-vfio}
hz=$(getconf CLK_TCK)
fig=$RESULTS/figures
: > "$fig"
put() { echo "$1=$2" >> "$fig"; echo "PROFILE $1=$2"; }
work=/var/tmp/profile
mkdir -p "$work"

# busy and all jiffies, context switches and interrupts, from /proc/stat
stat_now() {
  awk '/^cpu / { b = $2 + $3 + $4 + $7 + $8 + $9; a = b + $5 + $6 }
       /^ctxt / { c = $2 } /^intr / { i = $2 }
       END { print b, a, c, i }' /proc/stat
}
thread_snap() {
  local t
  [ -n "${QOR_PID:-}" ] || return 0
  for t in /proc/$QOR_PID/task/*; do
    echo "$(tr ' ' _ < "$t/comm") $(awk '{ print $14 + $15 }' "$t/stat") $(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")"
  done | sort
}

# case $2 of phase $1: iperf3 to $3 with arguments $4... (-R to receive);
# perf over $secs s starting 2 s in
profile_case() {
  local ph=$1 c=$2 to=$3 out=$work/$1-$2 b0 c0 i0 b1 c1 i1 t0 t1 ip3 th0 th1 u0 d0 u1 d1
  shift 3
  timeout $((secs + 60)) iperf3 -c "$to" -f m -t $((secs + 4)) --connect-timeout 20000 "$@" \
    > "$out.iperf" 2>&1 &
  ip3=$!
  sleep 2
  th0=$(thread_snap); read -r b0 _ c0 i0 < <(stat_now); t0=${EPOCHREALTIME/./}
  read -r u0 d0 < /proc/uptime
  local ev=(-F "$phz" -e cpu-clock)
  # every switch: a period of 1 for all but the clock, which keeps its rate
  [ -z "${PROFILE_SWITCHES:-}" ] || ev=(-c 1 -e "cpu-clock/freq=$phz/" -e sched:sched_switch)
  perf record -q -a -g "${ev[@]}" -o "$out.data" -- sleep "$secs" > /dev/null 2>&1 \
    || fail "$ph $c: perf record"
  th1=$(thread_snap); read -r b1 _ c1 i1 < <(stat_now); t1=${EPOCHREALTIME/./}
  read -r u1 d1 < /proc/uptime
  wait $ip3 || { cat "$out.iperf"; fail "$ph $c: iperf3"; }
  local us=$((t1 - t0))
  put "${ph}_${c}_mbps" "$(awk '/receiver/ { for (i = 2; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1) }' "$out.iperf")"
  put "${ph}_${c}_guest_cpu_pct" "$(awk -v j=$((b1 - b0)) -v us=$us -v hz="$hz" 'BEGIN { printf "%.1f\n", j / hz * 1e8 / us }')"
  put "${ph}_${c}_guest_busy_pct" "$(awk -v u="$u0 $u1" -v d="$d0 $d1" -v n="$(nproc)" 'BEGIN {
    split(u, a, " "); split(d, b, " "); s = a[2] - a[1]; printf "%.1f\n", (n * s - (b[2] - b[1])) / s * 100 }')"
  put "${ph}_${c}_ctxt_per_s" "$(awk -v n=$((c1 - c0)) -v us=$us 'BEGIN { printf "%.0f\n", n * 1e6 / us }')"
  put "${ph}_${c}_intr_per_s" "$(awk -v n=$((i1 - i0)) -v us=$us 'BEGIN { printf "%.0f\n", n * 1e6 / us }')"
  if [ -n "$th0" ]; then
    join <(echo "$th0") <(echo "$th1") | while read -r n j0 w0 j1 w1; do
      put "${ph}_${c}_thread_$n" "$(awk -v j=$((j1 - j0)) -v w=$((w1 - w0)) -v us=$us -v hz="$hz" \
        'BEGIN { printf "cpu_pct=%.1f wakes_per_s=%.0f\n", j / hz * 1e8 / us, w * 1e6 / us }')"
    done
  fi
  {
    echo "# $ph $c: $(grep receiver "$out.iperf" | tail -1)"
    echo "# perf record -a -g -F $phz -e cpu-clock over $secs s; $(nproc) vCPUs"
    echo "## by thread"
    perf report -i "$out.data" --stdio --no-children -g none --sort comm --percent-limit 0.5 2>/dev/null | grep -v '^$'
    echo "## by thread and object"
    perf report -i "$out.data" --stdio --no-children -g none --sort comm,dso --percent-limit 0.2 2>/dev/null | grep -v '^$'
    echo "## by thread, object and function"
    perf report -i "$out.data" --stdio --no-children -g none --sort comm,dso,sym --percent-limit 0.15 2>/dev/null | grep -v '^$'
    echo "## by function, all threads"
    perf report -i "$out.data" --stdio --no-children -g none --sort dso,sym --percent-limit 0.1 2>/dev/null | grep -v '^$'
    echo "## by function with callers (top ones)"
    perf report -i "$out.data" --stdio --no-children -g caller,0.5,callee,function,percent --sort sym \
      --percent-limit 2 2>/dev/null | grep -v '^$' | head -400
  } > "$RESULTS/profile-$ph-$c.txt"
  [ -z "${PROFILE_KEEP:-}" ] || cp "$out.data" "$RESULTS/perf-$ph-$c.data"
  rm -f "$out.data"
}

phase() {
  local c
  for c in ${PROFILE_CASES:-rate full peer}; do
    case $c in
      rate) profile_case "$1" rate "$far" -R -b "$rate" ;;
      full) profile_case "$1" full "$far" -R ;;
      peer) profile_case "$1" peer "$peer" -R ;;
      txrate) profile_case "$1" txrate "$far" -b "$rate" ;;
      txfull) profile_case "$1" txfull "$far" ;;
      txpeer) profile_case "$1" txpeer "$peer" ;;
      *) fail "no profile case $c" ;;
    esac
    sleep 2
  done
}

put vcpus "$(nproc)"
put kernel "$(uname -r)"
perf version > /dev/null 2>&1 || fail "no perf in the guest (testvm/setup.sh installs linux-perf)"
modprobe e1000e || fail "modprobe e1000e"
# for perf report outside the machine (--kallsyms)
[ -z "${PROFILE_KEEP:-}" ] || cat /proc/kallsyms > "$RESULTS/kallsyms"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"
ip netns exec peer iperf3 -s -D -B "$peer" || fail "iperf3 server in netns peer"

echo "PROFILE: phase native"
ip link set qor0 down
nic=$(ls "$dev/net")
ip addr add 192.0.2.1/24 dev "$nic"
ip link set dev "$nic" up
for _ in $(seq 100); do [ "$(cat "/sys/class/net/$nic/carrier" 2>/dev/null)" = 1 ] && break; sleep 0.1; done
ping -c 3 -W 5 "$far" > /dev/null || fail "native: no answer from $far"
QOR_PID=
phase native
ip link set dev "$nic" down

echo "PROFILE: phase container"
sh "$QOR_TOP/testvm/vfio-bind.sh" "$bdf" || fail "cannot bind $bdf to vfio-pci"
ip link set qor0 up
start_container "$bin"
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
ping -c 3 -W 20 "$far" > /dev/null || fail "container: no answer from $far"
phase container
stop_container
echo "PROFILE: done"
