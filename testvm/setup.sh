#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Installs what the test machine needs from Debian packages: QEMU 10 (on
# Debian 12 from bookworm-backports: 7.2's e1000e never reports a link
# change), socat for the machine's QMP socket and the guest's user land
# (busybox for the initramfs, network tools for the traffic tests, python3
# for their raw frames and router advertisements, systemd for the service
# unit's test, which runs it in the guest). The
# host's / becomes the guest's root file system, so everything installed
# here is also in the guest. The guest kernel is not installed: it is
# unpacked under the build tree (common.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
export DEBIAN_FRONTEND=noninteractive
pkgs=(busybox-static iperf3 iputils-ping tcpdump kmod iproute2 util-linux cpio
      xz-utils procps socat ethtool python3 systemd)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
qemu_ok() {
  local v
  v=$(dpkg-query -W -f='${Version}' qemu-system-x86 2>/dev/null) || return 1
  dpkg --compare-versions "$v" ge 1:10
}
if ! qemu_ok; then
  . /etc/os-release
  if [ "${VERSION_CODENAME:-}" = bookworm ]; then
    # Backports from the mirror the machine already uses for bookworm.
    # Only QEMU and its BIOS come from there: with a plain -t, apt would
    # take libsystemd0, libudev1 and others from backports too.
    if ! grep -rqs "^[^#]*bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
      mirror=$(awk 'BEGIN { RS = ""; FS = "\n" }
        { uri = ""; deb = 0; suite = 0
          for (i = 1; i <= NF; i++) {
            if ($i ~ /^Types:.*[[:space:]]deb([[:space:]]|$)/) deb = 1
            if ($i ~ /^Suites:.*[[:space:]]bookworm([[:space:]]|$)/) suite = 1
            if ($i ~ /^URIs:/) { split($i, u, /[[:space:]]+/); uri = u[2] }
          }
          if (deb && suite && uri != "") { print uri; exit } }' \
        /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
      [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {
          for (i = 2; i < NF; i++) if ($i !~ /^\[/ && $(i + 1) == "bookworm") { print $i; exit }
        }' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
      [ -n "$mirror" ] || { echo "testvm: no bookworm entry in the apt sources" >&2; exit 1; }
      cat > /etc/apt/sources.list.d/qor-backports.sources <<EOF
Types: deb
URIs: $mirror
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    fi
    cat > /etc/apt/preferences.d/qor-qemu <<'EOF'
Package: qemu-system-x86 qemu-system-common qemu-system-data seabios
Pin: release n=bookworm-backports
Pin-Priority: 990
EOF
  fi
  missing+=(qemu-system-x86)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "testvm: installing ${missing[*]}"
  apt-get update
  # recommends would bring spice, OpenGL and mesa
  apt-get install -y --no-install-recommends "${missing[@]}"
  qemu_ok || { echo "testvm: QEMU $(dpkg-query -W -f='${Version}' qemu-system-x86) is older than 10" >&2; exit 1; }
fi
qvm_prepare
echo "testvm: QEMU $(dpkg-query -W -f='${Version}' qemu-system-x86), guest kernel $(basename "$QVM_KERNEL")"
