#!/usr/bin/env bash
# Builds the programs (release) and starts the main job: a whole cluster of the sample world.
#   scripts/run.sh          build, start, stay in the foreground (Ctrl-C, a closed terminal or SIGTERM
#                           stops in reverse order; a second Ctrl-C kills what still runs)
#   scripts/run.sh demo     the same (or join a running cluster) and run bots with a status line
#   scripts/run.sh stop     stop the cluster another run.sh started, also when that launcher is gone
#   scripts/run.sh status   ports, programs and log folders of the running cluster
# Ports and the run dir come from the environment: see tools/cluster --help.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/release}"
CMD="${1:-start}"
case "$CMD" in
  start|demo|stop|status) ;;
  *) echo "usage: scripts/run.sh [start|demo|stop|status]" >&2; exit 2 ;;
esac
if [ "$CMD" = start ] || [ "$CMD" = demo ]; then
  export CCACHE_DIR="${CCACHE_DIR:-$ROOT/build/.ccache}"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCLUSTER_TESTS=OFF
  cmake --build "$BUILD" -j "$(nproc)"
fi
# The launcher names any program that is not built yet and then answers 1.
exec python3 "$ROOT/tools/cluster" --build "$BUILD" "$CMD"
