# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: qor-vfio's command line and what its
# failures say. --device picks the 82574L and --tap names the TAP; each
# failure the machine can stage (wrong function, unbound, VFIO missing, no
# permission, group held by another run, no CAP_NET_ADMIN, too little
# locked memory, a virtio device that would DMA past the IOMMU) prints its
# one line and ends the run with status 1.
# SIGUSR1 writes the driver's statistics.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT
vfio=$QOR_BUILD/linux_host/qor-vfio
devbind="sh $QOR_TOP/scripts/qor-devbind"
nic=0000:00:03.0

out=$("$vfio" --help) || fail "--help exited with $?"
echo "$out" | grep -q "^usage: qor-vfio " || fail "--help printed no usage"
out=$("$vfio" --version) || fail "--version exited with $?"
echo "$out" | grep -q "^driver e1000e, Linux 6.12" || fail "--version: $out"
echo "E2E version: $(echo "$out" | tr '\n' ' ')"
"$vfio" --bogus > /dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--bogus exited with $rc, expected 2"

# A command line in the background, its log in $QOR_LOG, its pid in QOR_PID.
launch() {
  : > "$QOR_LOG"
  "$@" > /dev/null 2> "$QOR_LOG" &
  QOR_PID=$!
}
# Runs a command line to its end (at most 120 s); its status in RC.
run_failing() {
  launch "$@"
  timeout 120 tail --pid="$QOR_PID" -f /dev/null
  kill -0 "$QOR_PID" 2>/dev/null && { kill -9 "$QOR_PID"; fail "$* still running after 120 s"; }
  wait "$QOR_PID"; RC=$?
}
# One case: the arguments after --, then the line the run must end with.
expect_failure() {
  local said=$1; shift
  run_failing "$@"
  [ "$RC" -eq 1 ] || fail "$* exited with $RC, expected 1"
  [ "$(grep -c '^qor-vfio: ' "$QOR_LOG")" -eq 1 ] || fail "$*: not exactly one failure line"
  grep -qF -- "$said" "$QOR_LOG" || fail "$*: no '$said'"
  echo "E2E failure: $(grep '^qor-vfio: ' "$QOR_LOG")"
}

expect_failure "qor-vfio: 0000:00:07.0: no such PCI function" "$vfio" --device 0000:00:07.0
# the virtio NIC: a function, but not one the e1000e drives
ids=$(sed 's/^0x//' /sys/bus/pci/devices/0000:00:04.0/vendor):$(sed 's/^0x//' /sys/bus/pci/devices/0000:00:04.0/device)
expect_failure "qor-vfio: 0000:00:04.0: its ID $ids is not one the driver drives" "$vfio" --device 00:04.0
# the virtio NIC again, for the virtio build: without iommu_platform it
# would DMA past the IOMMU, so its probe is refused with what to do, and
# nothing traps
vn=0000:00:04.0
$devbind bind $vn || fail "qor-devbind bind $vn"
run_failing "$QOR_BUILD/linux_host/qor-vfio-virtio_net" --device $vn
cp "$QOR_LOG" "$RESULTS/virtio-noplatform.log"
[ "$RC" -eq 1 ] || fail "the virtio device without ACCESS_PLATFORM: exit $RC, expected 1"
grep -qF "[lx_dma] virtio0 ($vn): the device lacks VIRTIO_F_ACCESS_PLATFORM, so it would DMA to addresses nothing maps; not driving it. Give it iommu_platform=on" \
  "$QOR_LOG" || fail "the virtio device without ACCESS_PLATFORM: no refusal line"
grep -q "LX_UNIMPL\|container aborting" "$QOR_LOG" && fail "the virtio device without ACCESS_PLATFORM: trapped"
echo "E2E failure: $(grep -F '[lx_dma] virtio0' "$QOR_LOG")"
expect_failure "qor-vfio: $nic: bound to no driver, not to vfio-pci: bind it with qor-devbind bind $nic" \
  "$vfio" --device $nic

$devbind bind $nic || fail "qor-devbind bind $nic"
$devbind status | grep -q "^$nic 8086:10d3 driver=vfio-pci iommu_group=[0-9]* vfio=/dev/vfio/" \
  || fail "qor-devbind status: $($devbind status)"
group=$(basename "$(readlink /sys/bus/pci/devices/$nic/iommu_group)")

# VFIO not loaded: /dev/vfio hidden under an empty mount
expect_failure "qor-vfio: $nic: /dev/vfio/vfio is missing: load VFIO (modprobe vfio-pci)" \
  unshare -m sh -c "mount -t tmpfs none /dev/vfio && exec $vfio --device $nic"
expect_failure "qor-vfio: $nic: /dev/vfio/$group: permission denied" \
  setpriv --reuid=65534 --regid=65534 --clear-groups "$vfio" --device $nic
# no CAP_NET_ADMIN: the driver comes up, the TAP does not
expect_failure "qor-vfio: $nic: TAP qtest1: operation not permitted: needs CAP_NET_ADMIN" \
  setpriv --bounding-set=-net_admin "$vfio" --device $nic --tap qtest1
# no CAP_IPC_LOCK: pinned pages count against RLIMIT_MEMLOCK; 64 KiB holds
# the descriptor rings, not the first 256 KiB of buffers
expect_failure "qor-vfio: $nic: cannot pin DMA memory: RLIMIT_MEMLOCK is 64 KiB, the container pins up to" \
  prlimit --memlock=65536 setpriv --inh-caps=-ipc_lock --bounding-set=-ipc_lock "$vfio" --device $nic --tap qtest2

# serving on the named function and TAP ...
launch "$vfio" --device $nic --tap qtest0
serving=$QOR_PID serving_log=$QOR_LOG
wait_line "[qor-vfio] ring attached to TAP qtest0" 180
ip link show qtest0 > /dev/null || fail "no TAP qtest0"
# ... while a second run finds the group taken
QOR_LOG=/var/tmp/qor-second.log
expect_failure "qor-vfio: $nic: IOMMU group $group is held by another process" "$vfio" --device $nic
QOR_LOG=$serving_log QOR_PID=$serving
kill -0 "$serving" || fail "the serving run ended"
# the driver's own statistics on demand, then the traffic line
kill -USR1 "$serving"
wait_line "[lx_net] eth0: rx_packets=" 30
wait_line "[lx_net] eth0: tx_packets=" 10
echo "E2E statistics: $(grep -c '^\[lx_net\] eth0: [a-z_0-9]*=[0-9]*$' "$QOR_LOG") name=value lines"
kill -TERM "$serving"
wait "$serving"; rc=$?
[ $rc -eq 0 ] || fail "the serving run ended with $rc after SIGTERM"
echo "E2E: command line and failure lines passed"
