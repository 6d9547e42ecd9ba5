#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Boots the test machine and runs one job script in it.
#   testvm/run.sh [-t SECONDS] [-o RESULTS_DIR] [-H HOST_JOB] [-F] [-i] [-v] JOB [VAR=VALUE...]
# The job runs as root in the guest with the host's / read-only as its
# root; VAR=VALUE pairs are exported to it. The console log is
# RESULTS_DIR/console.log, the job's own output RESULTS_DIR/job.log, the
# machine's QMP socket RESULTS_DIR/qmp.sock. HOST_JOB runs on this side
# beside the machine (bash HOST_JOB RESULTS_DIR), its output in
# RESULTS_DIR/host.log. Exit status: the job's, or the host job's when
# only that failed, 124 when the machine did not finish in time, 125 when
# the guest ended without reporting a status. -i keeps a shell open on the
# console after the job; -v shows the console (without the kernel's
# messages) while it runs. -F adds a far end outside the machine: a TAP on
# the NICs' hub, 192.0.2.3/24 in a network namespace of this side made for
# the run (QOR_FAR_NS, for the host job; the guest gets QOR_FAR=192.0.2.3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
limit=600 out= interactive= verbose= hostjob= far=
while getopts t:o:H:Fiv opt; do
  case $opt in
    t) limit=$OPTARG ;;
    o) out=$OPTARG ;;
    H) hostjob=$(realpath "$OPTARG") ;;
    F) far=1 ;;
    i) interactive=1 ;;
    v) verbose=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { sed -n '3,17p' "$0"; exit 2; }
job=$1; shift
[ -f "$job" ] || { echo "testvm: no job script $job" >&2; exit 2; }
[ -z "$hostjob" ] || [ -f "$hostjob" ] || { echo "testvm: no host job $hostjob" >&2; exit 2; }
[ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/qor-testvm.XXXXXX")
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/status" "$out/status.tmp" "$out/job.log" "$out/console.log" "$out/host.log" "$out/qmp.sock" \
  "$out/qemu-trace.log"
cp "$here/guest-init.sh" "$out/init.sh"
cp "$job" "$out/job"
{
  echo "QOR_TOP=$qvm_top"
  echo "QOR_BUILD=${QOR_BUILD:-$qvm_top/build}"
  echo "QOR_KROOT=$QVM_KROOT"
  echo "QOR_JOB_TIMEOUT=$((limit > 30 ? limit - 20 : limit))"
  [ -n "$interactive" ] && echo "QOR_INTERACTIVE=1"
  [ -n "$far" ] && echo "export QOR_FAR=192.0.2.3"
  for kv in "$@"; do printf 'export %q\n' "$kv"; done
} > "$out/env"

qvm_prepare
kernel=${QOR_VM_KERNEL:-$QVM_KERNEL}  # e.g. the bzImage, to compare
initrd=$QVM_INITRD

serial=(-serial stdio)
if [ -n "$interactive" ]; then
  serial=(-chardev stdio,id=con,signal=off -serial chardev:con)
fi
# The PCI slots follow the device order: the two 9p shares, then the
# e1000e at 0000:00:03.0 (alone in its IOMMU group), the virtio NIC at 04.0,
# the vmxnet3 at 05.0, the igb (82576) at 06.0, the RTL8139C+ (legacy INTx
# only) at 08.0; the NICs share one hub.
# QEMU 10's e1000e model, as the driver meets it: QMP set_link on n0 raises
# the link-change interrupt (link up 500 ms after "on", its autonegotiation);
# a software reset restores every register's initial value; reading ICR
# in MSI-X mode clears it when an enabled cause is pending; each vector
# gives at most one interrupt per 128 us (the floor of EITR).
# QEMU's igb drops a received frame it has no descriptor for without
# counting it in any register; its trace point does, one line per frame in
# RESULTS_DIR/qemu-trace.log (the e1000e model shares the trace point).
# QEMU runs in the results directory, so that the QMP socket's path stays
# short whatever the directory's.
qemu=(qemu-system-x86_64
  -accel tcg,thread=multi -cpu max
  -machine q35,kernel-irqchip=split -smp 2 -m 1024
  -nodefaults -nographic -no-reboot "${serial[@]}" -monitor none
  -qmp unix:qmp.sock,server=on,wait=off
  -device intel-iommu,intremap=on
  -kernel "$kernel" -initrd "$initrd"
  -append "console=ttyS0 panic=-1 intel_iommu=on"
  -fsdev local,id=fsroot,path=/,security_model=none,readonly=on,multidevs=remap
  -device virtio-9p-pci,fsdev=fsroot,mount_tag=hostroot
  -fsdev local,id=fsres,path="$out",security_model=none
  -device virtio-9p-pci,fsdev=fsres,mount_tag=results
  -netdev hubport,id=n0,hubid=0 -netdev hubport,id=n1,hubid=0 -netdev hubport,id=n2,hubid=0
  -netdev hubport,id=n3,hubid=0 -netdev hubport,id=n4,hubid=0
  -device e1000e,netdev=n0,mac=52:54:00:00:00:01,romfile=
  -device virtio-net-pci,netdev=n1,mac=52:54:00:00:00:02,romfile=
  -device vmxnet3,netdev=n2,mac=52:54:00:00:00:03,romfile=
  -device rtl8139,netdev=n3,mac=52:54:00:00:00:04,addr=0x8,romfile=
  -device igb,netdev=n4,mac=52:54:00:00:00:05,addr=0x6,romfile=
  -trace enable=e1000e_rx_not_written_to_guest,file=qemu-trace.log
  ${QOR_QEMU_EXTRA:-})

# The far end: the TAP is made, addressed and up in its namespace before
# QEMU opens it there (QEMU runs in that namespace), so no frame of the
# guest's reaches a TAP that is not yet in place. Deleting the namespace
# at the end deletes the TAP with it.
far_ns=
if [ -n "$far" ]; then
  far_ns=qorfar$$
  ip netns add "$far_ns" || { echo "testvm: -F needs root and network namespaces" >&2; exit 1; }
  ip netns exec "$far_ns" sh -ec "
    sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip tuntap add dev far0 mode tap
    ip addr add 192.0.2.3/24 dev far0
    ip link set dev far0 up
    ip link set dev lo up"
  qemu=(ip netns exec "$far_ns" "${qemu[@]}"
    -netdev tap,id=far,ifname=far0,script=no,downscript=no -netdev hubport,id=n5,hubid=0,netdev=far)
  export QOR_FAR_NS=$far_ns
fi
cd "$out"

# SeaBIOS turns the terminal's line wrapping off (ESC [?7l) and nothing
# turns it back on: on a terminal, it is turned on again at the end
restore_terminal() { [ -t 1 ] && printf '\033[?7h'; return 0; }
at_exit() {
  restore_terminal
  [ -z "$far_ns" ] || ip netns del "$far_ns" 2>/dev/null || true
}
trap at_exit EXIT

start=$(date +%s%N)
if [ -n "$interactive" ]; then
  if [ -t 0 ]; then
    "${qemu[@]}"
  else
    # piped input: what arrives before the guest's shell reads the serial
    # line is lost, so it is held back until the shell says it is there
    : > "$out/console.log"
    rm -f "$out/input"
    mkfifo "$out/input"
    # (an asynchronous list's own stdin is /dev/null: ours goes in as fd 3)
    exec 3<&0
    { until grep -q "^testvm: shell ready" "$out/console.log"; do sleep 0.2; done; cat <&3; } > "$out/input" &
    feeder=$!
    "${qemu[@]}" < "$out/input" | tee "$out/console.log"
    kill "$feeder" 2>/dev/null || true
    rm -f "$out/input"
  fi
  exit 0
fi
# QEMU's multi-threaded TCG now and then fails one of its own assertions
# while the guest kernel probes PCI (iotlb_to_section): the machine ends
# before the guest is up, long before the job starts. Only then is it
# booted once more.
qemu_failed_early() {
  [ "$qrc" -eq 134 ] && [ ! -f "$out/status" ] &&
    grep -q '^qemu-system-x86_64: .*Assertion' "$out/console.log" &&
    ! grep -q '^testvm: guest up' "$out/console.log"
}
# Under heavy load the guest kernel now and then stalls while booting,
# before any of the job's code runs: a vCPU halts and its timer never
# fires again (the console shows RCU stall reports and never "guest up",
# which comes about 6 s into a good boot). A boot that has not said
# "guest up" after $boot_wait s is ended and booted once more, with the
# time that is left.
boot_wait=${QOR_BOOT_WAIT:-120}
boot_stalled() { [ -f "$out/boot-stalled" ]; }
watch_boot() {
  local qpid=$1 t=0
  while [ $t -lt "$boot_wait" ]; do
    sleep 1
    t=$((t + 1))
    kill -0 "$qpid" 2>/dev/null || return 0
    ! grep -q '^testvm: guest up' "$out/console.log" || return 0
  done
  : > "$out/boot-stalled"
  kill "$qpid" 2>/dev/null || true
}
left=$limit
for boot in 1 2; do
  : > "$out/console.log"
  rm -f "$out/qmp.sock" "$out/qemu-trace.log" "$out/boot-stalled"
  boot_start=$SECONDS
  hostpid=
  if [ -n "$hostjob" ]; then
    bash "$hostjob" "$out" > "$out/host.log" 2>&1 &
    hostpid=$!
  fi
  set +e
  if [ -n "$verbose" ]; then
    # on the terminal without the kernel's messages and the BIOS's escapes
    timeout -k 10 "$limit" "${qemu[@]}" < /dev/null 2>&1 | tee "$out/console.log" \
      | grep --line-buffered -v '^\[ *[0-9]*\.[0-9]*\] ' | sed -u 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1bc//g'
    qrc=${PIPESTATUS[0]}
  else
    timeout -k 10 "$left" "${qemu[@]}" < /dev/null > "$out/console.log" 2>&1 &
    qpid=$!
    watch_boot "$qpid" &
    watcher=$!
    wait "$qpid"
    qrc=$?
    kill "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
  fi
  hrc=0
  if [ -n "$hostpid" ]; then
    # the host job's part ends with the machine's
    if kill -0 "$hostpid" 2>/dev/null; then
      kill "$hostpid"
      echo "testvm: the host job was still running when the machine ended" >> "$out/host.log"
    fi
    wait "$hostpid"
    hrc=$?
  fi
  set -e
  [ "$boot" = 1 ] || break
  if qemu_failed_early; then
    echo "testvm: QEMU failed before the job began ($(grep -m1 '^qemu-system-x86_64: .*Assertion' "$out/console.log")); booting again" >&2
    cp "$out/console.log" "$out/console-qemu-failed.log"
  elif boot_stalled && [ ! -f "$out/status" ]; then
    left=$((limit - (SECONDS - boot_start)))
    [ "$left" -gt 60 ] || break
    echo "testvm: the guest was not up after $boot_wait s ($(grep -c 'rcu: INFO: rcu_preempt detected stalls' "$out/console.log") RCU stall reports); booting again with $left s left" >&2
    cp "$out/console.log" "$out/console-boot-stalled.log"
    # the guest's job bounds itself by what is left
    sed -i "s/^QOR_JOB_TIMEOUT=.*/QOR_JOB_TIMEOUT=$((left - 20))/" "$out/env"
  else
    break
  fi
done
ms=$(( ($(date +%s%N) - start) / 1000000 ))
secs=$((ms / 1000)).$(printf %03d $((ms % 1000)))
echo "testvm: machine ran ${secs} s (qemu status $qrc), results in $out" >&2
rc=
[ -f "$out/status" ] && rc=$(cat "$out/status")
if [ "${rc:-0}" -eq 0 ] && [ "$hrc" -ne 0 ]; then
  # a failing host job may have ended the machine itself
  echo "testvm: the host job failed (status $hrc):" >&2
  tail -n 20 "$out/host.log" >&2
  exit "$hrc"
fi
[ -z "$rc" ] || exit "$rc"
if boot_stalled; then
  echo "testvm: the guest was not up after $boot_wait s, in each boot" >&2
  exit 124
fi
if [ $qrc -eq 124 ] || [ $qrc -eq 137 ]; then
  echo "testvm: the machine did not finish within $limit s" >&2
  exit 124
fi
echo "testvm: the guest ended without a job status" >&2
exit 125
