#!/bin/sh
# Binds a PCI function to vfio-pci so that qor-vfio can drive it:
#   testvm/vfio-bind.sh 0000:00:03.0
# (driver_override = vfio-pci, unbind from the current driver, re-probe).
# Prints the VFIO group device node it is reachable through.
set -e
bdf=${1:?usage: vfio-bind.sh DOMAIN:BUS:DEV.FN}
dev=/sys/bus/pci/devices/$bdf
[ -d "$dev" ] || { echo "vfio-bind: no PCI function $bdf" >&2; exit 1; }
modprobe vfio-pci
echo vfio-pci > "$dev/driver_override"
if [ -e "$dev/driver" ]; then
  echo "$bdf" > "$dev/driver/unbind"
fi
echo "$bdf" > /sys/bus/pci/drivers_probe
drv=$(basename "$(readlink "$dev/driver")" 2>/dev/null || true)
[ "$drv" = vfio-pci ] || { echo "vfio-bind: $bdf is bound to '${drv:-nothing}', not vfio-pci" >&2; exit 1; }
group=$(basename "$(readlink "$dev/iommu_group")")
[ -c "/dev/vfio/$group" ] || { echo "vfio-bind: /dev/vfio/$group missing" >&2; exit 1; }
echo "vfio-bind: $bdf -> vfio-pci, /dev/vfio/$group"
