#!/usr/bin/env bash
# Installs what the test machine needs from Debian packages: the emulator,
# the guest kernel and the guest's user land (busybox for the initramfs,
# network tools for the traffic tests). The host's / becomes the guest's
# root file system, so everything installed here is also in the guest.
set -euo pipefail
pkgs=(qemu-system-x86 linux-image-amd64 busybox-static iperf3 iputils-ping
      tcpdump kmod iproute2 util-linux cpio xz-utils procps)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "testvm: all packages present"
  exit 0
fi
echo "testvm: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
