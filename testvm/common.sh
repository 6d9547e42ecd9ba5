# Shared by the test machine scripts (sourced, not run).
# QOR_VM_DIR: where the extracted kernel and the initramfs are kept.

qvm_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QOR_VM_DIR=${QOR_VM_DIR:-$qvm_top/build/testvm}

# The guest kernel: the newest installed Debian kernel image with modules.
qvm_kver() {
  local k best=
  for k in /boot/vmlinuz-*; do
    k=${k#/boot/vmlinuz-}
    [ -d "/lib/modules/$k/kernel" ] || continue
    if [ -z "$best" ] || dpkg --compare-versions "$k" gt "$best"; then best=$k; fi
  done
  [ -n "$best" ] || { echo "testvm: no kernel image in /boot (run testvm/setup.sh)" >&2; return 1; }
  echo "$best"
}

# The uncompressed vmlinux boots through its PVH entry, which is several
# seconds faster under TCG than the bzImage's own decompressor.
qvm_vmlinux() {
  local kver=$1 out=$QOR_VM_DIR/vmlinux-$1 bz=/boot/vmlinuz-$1 off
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
    modprobe -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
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
  kver=$(qvm_kver) || return 1
  mkdir -p "$QOR_VM_DIR"
  exec {lock}> "$QOR_VM_DIR/.prepare.lock"
  flock "$lock"
  QVM_KERNEL=$(qvm_vmlinux "$kver")
  QVM_INITRD=$(qvm_initramfs "$kver")
  flock -u "$lock"
  exec {lock}>&-
}
