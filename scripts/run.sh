#!/usr/bin/env bash
# Builds the programs (release) and starts the main job.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/release}"
export CCACHE_DIR="${CCACHE_DIR:-$ROOT/build/.ccache}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCLUSTER_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)"
progs=()
for p in vault keystone terrain harbor; do
  [ -x "$BUILD/$p" ] && progs+=("$p")
done
if [ "${#progs[@]}" -eq 0 ]; then
  echo "Built the common library in $BUILD; no program is built yet, so there is no cluster to start."
  exit 0
fi
echo "Built: ${progs[*]} in $BUILD"
