# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: the 82574L left unbound (no driver at
# all), so qor-vfio finds nothing it may use; and plain qor has no broker.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

drv=$(basename "$(readlink /sys/bus/pci/devices/0000:00:03.0/driver)" 2>/dev/null)
[ -z "$drv" ] || fail "0000:00:03.0 is bound to $drv; this case needs it unbound"

run_to_exit "$QOR_BUILD/linux_host/qor-vfio"
expect_in_order \
  "[qor] container starting" \
  "[qor-vfio] 0000:00:03.0 (8086:10d3) is bound to no driver, not to vfio-pci; not using it. Bind it with: qor-devbind bind 0000:00:03.0" \
  "[lx_pci] no matching device present on this machine" \
  "[qor] no device bound; calling cleanup_module()" \
  "[qor] container done"
echo "E2E: qor-vfio without a usable device passed"
cp "$QOR_LOG" "$RESULTS/qor-vfio.log"

run_to_exit "$QOR_BUILD/qor"
expect_in_order \
  "[qor] container starting" \
  "[lx_pci] kernel broker not reachable - no devices bound" \
  "[qor] container done"
echo "E2E: qor without a broker passed"

# The function held by the kernel's own e1000e driver: named, and refused.
modprobe e1000e || fail "modprobe e1000e"
t=0
until [ "$(basename "$(readlink /sys/bus/pci/devices/0000:00:03.0/driver)" 2>/dev/null)" = e1000e ]; do
  [ $t -ge 150 ] && fail "e1000e did not bind 0000:00:03.0"
  sleep 0.2; t=$((t + 1))
done
run_to_exit "$QOR_BUILD/linux_host/qor-vfio"
expect_in_order \
  "[qor-vfio] 0000:00:03.0 (8086:10d3) is bound to e1000e, not to vfio-pci; not using it. Bind it with: qor-devbind bind 0000:00:03.0" \
  "[lx_pci] no matching device present on this machine" \
  "[qor] container done"
echo "E2E: qor-vfio with the function held by the kernel's e1000e passed"
