#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Installs the build tools and the Linux sources, then unpacks and configures
# the tree in linux/ for building the driver and the kernel-side runtime.
# Idempotent: a tree of the pinned version that is already configured is reused.
set -euo pipefail

LINUX_PKG=linux-source-6.12
LINUX_PKG_VERSION=6.12.122-1~deb12u1

top=$(cd "$(dirname "$0")/.." && pwd)
tree=$top/linux
stamp=$tree/.qor-prepared

need_pkgs=(ninja-build bison flex libelf-dev libssl-dev bc build-essential cmake libgtest-dev libgmock-dev libbenchmark-dev xz-utils python3
           nlohmann-json3-dev scdoc)
have_all=1
for p in "$LINUX_PKG" "${need_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || have_all=0
done
installed=$(dpkg-query -W -f='${Version}' "$LINUX_PKG" 2>/dev/null || true)
stage() { echo "==> qor: $*"; }
if [ "$have_all" = 0 ] || [ "$installed" != "$LINUX_PKG_VERSION" ]; then
  stage "packages: the build tools and $LINUX_PKG $LINUX_PKG_VERSION"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y "$LINUX_PKG=$LINUX_PKG_VERSION" "${need_pkgs[@]}"
fi

# The core's fragment, then each hosted driver's (kbuild/NAME.config).
fragments=("$top/kbuild/qor.config")
for f in "$top"/kbuild/*.config; do
  [ "$f" = "$top/kbuild/qor.config" ] || fragments+=("$f")
done
want="$LINUX_PKG_VERSION $(cat "${fragments[@]}" | sha256sum | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  stage "Linux tree: $tree is prepared"
  exit 0
fi
stage "Linux tree: unpacking and configuring $tree"

if [ ! -f "$tree/Makefile" ] || ! grep -qx "$LINUX_PKG_VERSION" "$tree/.qor-source" 2>/dev/null; then
  rm -rf "$tree"
  mkdir -p "$tree"
  tar -xJf /usr/src/linux-source-6.12.tar.xz -C "$tree" --strip-components=1
  echo "$LINUX_PKG_VERSION" > "$tree/.qor-source"
fi

mk() { make -C "$tree" ARCH=x86_64 -j"$(nproc)" "$@"; }
mk x86_64_defconfig
"$tree/scripts/kconfig/merge_config.sh" -m -O "$tree" "$tree/.config" "${fragments[@]}"
mk olddefconfig

# Every value of the fragment must have survived olddefconfig.
bad=0
while IFS= read -r line; do
  case "$line" in
    CONFIG_*=*) grep -qx "$line" "$tree/.config" || { echo "config: $line did not stick" >&2; bad=1; } ;;
    "# CONFIG_"*" is not set") sym=${line#\# }; sym=${sym% is not set}
      grep -q "^$sym=" "$tree/.config" && { echo "config: $sym is still set" >&2; bad=1; } ;;
  esac
done < <(cat "${fragments[@]}")
[ "$bad" = 0 ] || exit 1

mk modules_prepare
echo "$want" > "$stamp"
