#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds one composite object with Kbuild, external-module style, against the
# configured tree in linux/: the kernel's own flags and configuration.
#   kbuild.sh LINUX_TREE OUTDIR OBJNAME "EXTRA_CCFLAGS" SOURCE...
# Sources (.c, .S and the headers they include by quotes) are linked into OUTDIR,
# so several build trees can use one Linux tree at the same time.
set -euo pipefail
tree=$1 out=$2 obj=$3 extra=$4
shift 4
mkdir -p "$out"
objs=()
for src in "$@"; do
  base=$(basename "$src")
  ln -sfn "$src" "$out/$base"
  case "$base" in *.c | *.S) objs+=("${base%.?}.o") ;; esac
done
{
  echo "obj-m += $obj.o"
  # a module of one source of its own name is that object itself
  [ "${objs[*]}" = "$obj.o" ] || echo "$obj-y := ${objs[*]}"
  echo "ccflags-y += -I\$(src) $extra"
} > "$out/Kbuild.new"
cmp -s "$out/Kbuild.new" "$out/Kbuild" 2>/dev/null && rm "$out/Kbuild.new" || mv "$out/Kbuild.new" "$out/Kbuild"
# The composite is all we link; modpost's view of unresolved symbols is ours to give.
make -s -C "$tree" ARCH=x86_64 M="$out" KBUILD_MODPOST_WARN=1 -j"$(nproc)" "$obj.o"
