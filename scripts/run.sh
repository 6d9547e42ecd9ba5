#!/usr/bin/env bash
# The main job: build the container and run it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/linux-setup.sh
cmake -S . -B build -G Ninja
cmake --build build --target qor
exec ./build/qor
