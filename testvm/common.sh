# SPDX-License-Identifier: GPL-2.0-only
# Shared by the test machine scripts (sourced, not run).
# QOR_VM_DIR: where the guest kernel and the initramfs are kept.

qvm_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QOR_VM_DIR=${QOR_VM_DIR:-$qvm_top/build/testvm}
# The guest kernel's Debian package, unpacked (boot/, lib/modules/): the
# host's own /boot and /lib/modules are never touched. The guest reaches
# this tree over its 9p root and loads its modules from here.
QVM_KROOT=$QOR_VM_DIR/kernel

# The guest kernel: the newest unpacked image with its module index.
qvm_kver() {
  local k best=
  for k in "$QVM_KROOT"/boot/vmlinuz-*; do
    k=${k#"$QVM_KROOT"/boot/vmlinuz-}
    [ -s "$QVM_KROOT/lib/modules/$k/modules.dep" ] || continue
    if [ -z "$best" ] || dpkg --compare-versions "$k" gt "$best"; then best=$k; fi
  done
  [ -n "$best" ] || { echo "testvm: no guest kernel in $QVM_KROOT" >&2; return 1; }
  echo "$best"
}

# Downloads the image package linux-image-amd64 points to and unpacks it
# into QVM_KROOT, unless a kernel is there already. The package's own
# postinst would run depmod; here the index is made for the unpacked tree.
qvm_kernel_fetch() {
  qvm_kver > /dev/null 2>&1 && return
  local pkg d
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
  if [ -z "$pkg" ]; then
    apt-get update > /dev/null || return 1
    pkg=$(apt-cache depends linux-image-amd64 | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
  fi
  [ -n "$pkg" ] || { echo "testvm: the archive has no linux-image-amd64" >&2; return 1; }
  echo "testvm: unpacking $pkg into $QVM_KROOT" >&2
  mkdir -p "$QOR_VM_DIR"
  d=$(mktemp -d "$QOR_VM_DIR/kernel.XXXXXX")
  (cd "$d" && apt-get download -q -o APT::Sandbox::User=root "$pkg" > /dev/null) || { rm -rf "$d"; return 1; }
  mkdir "$d/root"
  dpkg-deb -x "$d"/*.deb "$d/root" || { rm -rf "$d"; return 1; }
  local k
  for k in "$d"/root/lib/modules/*; do
    depmod -b "$d/root" "$(basename "$k")" || { rm -rf "$d"; return 1; }
  done
  rm -rf "$QVM_KROOT"
  mv "$d/root" "$QVM_KROOT"
  rm -rf "$d"
}

# The uncompressed vmlinux boots through its PVH entry, which is several
# seconds faster under TCG than the bzImage's own decompressor.
qvm_vmlinux() {
  local kver=$1 out=$QOR_VM_DIR/vmlinux-$1 bz=$QVM_KROOT/boot/vmlinuz-$1 off
  if [ -s "$out" ] && [ "$out" -nt "$bz" ]; then echo "$out"; return; fi
  mkdir -p "$QOR_VM_DIR"
  for off in $(grep -abo $'\xfd7zXZ\x00' "$bz" | cut -d: -f1); do
    tail -c +$((off + 1)) "$bz" | xz -dcq > "$out.$$" 2>/dev/null || true
    if [ "$(head -c 4 "$out.$$" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
      mv "$out.$$" "$out"; echo "$out"; return
    fi
  done
  rm -f "$out.$$"
  echo "testvm: cannot extract vmlinux from $bz; booting the bzImage" >&2
  echo "$bz"
}

# Modules the initramfs loads to reach the 9p root, in dependency order.
qvm_root_modules() {
  local kver=$1 m
  for m in virtio_pci 9pnet_virtio 9p; do
    modprobe -d "$QVM_KROOT" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
  done | awk '!seen[$0]++'
}

qvm_initramfs() {
  local kver=$1 out=$QOR_VM_DIR/initramfs-$1.cpio.gz
  local src=$qvm_top/testvm/initramfs-init
  if [ -s "$out" ] && [ "$out" -nt "$src" ] && [ "$out" -nt "$qvm_top/testvm/common.sh" ]; then
    echo "$out"; return
  fi
  local d; d=$(mktemp -d)
  mkdir -p "$d/bin" "$d/dev" "$d/proc" "$d/sys" "$d/newroot" "$d/modules"
  cp /bin/busybox "$d/bin/busybox"
  local a
  for a in sh mount umount insmod mkdir switch_root cat echo poweroff sleep; do
    ln -s busybox "$d/bin/$a"
  done
  local i=0 ko
  for ko in $(qvm_root_modules "$kver"); do
    i=$((i + 1))
    cp "$ko" "$d/modules/$(printf %02d $i)-$(basename "$ko")"
  done
  cp "$src" "$d/init"
  chmod +x "$d/init"
  mkdir -p "$QOR_VM_DIR"
  (cd "$d" && find . | cpio -o -H newc --quiet | gzip -1) > "$out.$$"
  mv "$out.$$" "$out"
  rm -rf "$d"
  echo "$out"
}

# Kernel and initramfs for this machine, made once (several test machines
# may start at the same time): sets QVM_KERNEL and QVM_INITRD.
qvm_prepare() {
  local kver lock
  mkdir -p "$QOR_VM_DIR"
  exec {lock}> "$QOR_VM_DIR/.prepare.lock"
  flock "$lock"
  qvm_kernel_fetch && kver=$(qvm_kver) || { flock -u "$lock"; exec {lock}>&-; return 1; }
  QVM_KERNEL=$(qvm_vmlinux "$kver")
  QVM_INITRD=$(qvm_initramfs "$kver")
  flock -u "$lock"
  exec {lock}>&-
}
