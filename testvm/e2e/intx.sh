# SPDX-License-Identifier: GPL-2.0-only
# End-to-end, inside the test machine: qor-vfio --no-msi refuses MSI-X and
# MSI, so e1000e falls back to its legacy INTx line on its own, which the
# container wires through VFIO; the 82574L then serves traffic on it and
# stops on SIGTERM.
. "$QOR_TOP/testvm/guest-lib.sh"
set -u
trap save_log EXIT

sh "$QOR_TOP/testvm/vfio-bind.sh" 0000:00:03.0 || fail "cannot bind 0000:00:03.0 to vfio-pci"
sh "$QOR_TOP/testvm/net-setup.sh" || fail "network set-up"

start_container_args "$QOR_BUILD/linux_host/qor-vfio" --no-msi
wait_line "driver is live; container serving" 180
wait_line "[lx_net] eth0: carrier on" 60
expect_in_order \
  "[lx_pci] MATCH vendor=0x00008086 device=0x000010d3" \
  "[lx_irq] broker MSIX_ALLOC refused" \
  "Falling back to MSI interrupts." \
  "[lx_irq] broker MSI_ALLOC refused" \
  "Falling back to legacy interrupts." \
  "[lx_pci] probe() returned 0" \
  "[lx_irq] INTx line wired by the broker to vector 0" \
  "[lx_irq] request_irq 1032 'eth0' -> irq thread started" \
  "[lx_net] ndo_open returned 0" \
  "[qor] driver is live; container serving"
grep -q "MSI-X enabled\|MSI enabled" "$QOR_LOG" && fail "MSI or MSI-X was enabled"
grep -q "LX_UNIMPL\|container aborting\|INTX_UNMASK refused" "$QOR_LOG" && fail "the container trapped or lost its line"
dmesg | grep -i "nobody cared" && fail "the guest kernel disabled a screaming interrupt line"

ping_both_ways
iperf_both_ways 5
check_frames
kill -0 "$QOR_PID" 2>/dev/null || fail "the container ended while serving"
dmesg | grep -i "DMAR.*fault" && fail "the IOMMU reported DMA faults"
stop_container
expect_in_order "[qor] SIGTERM: stopping" "[lx_irq] free_irq 1032: " "[qor] container done"
grep "\[lx_irq\] free_irq 1032: " "$QOR_LOG" | sed "s/^/E2E: /"
echo "E2E: e1000e on its INTx line passed"
