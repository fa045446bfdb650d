#!/usr/bin/env bash
# Builds the programs (release) and starts the main job: a whole cluster of the sample world.
#   scripts/run.sh          build, start, stay in the foreground (Ctrl-C, a closed terminal or SIGTERM
#                           stops in reverse order; a second Ctrl-C kills what still runs)
#   scripts/run.sh demo     the same (or join a running cluster) and run bots with a status line
#   scripts/run.sh stop     stop the cluster another run.sh started, also when that launcher is gone;
#                           exit 0 also when nothing runs (there is nothing to stop)
#   scripts/run.sh status   ports, programs and log folders of the running cluster; exit 0 when every
#                           program of the last start runs (also when its launcher is gone: the first
#                           line says so), 3 when one is gone, 1 when none runs
# Options go to the launcher (scripts/run.sh --register-rate 1000 for more than about 20 local bots; see
# tools/cluster --help), whose parser names a wrong one in one line, exit 2, before anything is built; ports
# and the run dir come from the environment, and so does JOBS, the build's job count (default: every core,
# nproc), as for scripts/test.sh.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/release}"
CMD=""
for arg in "$@"; do
  case "$arg" in
    -h|--help) CMD=help; break ;;      # also after a command word: help builds nothing
    start|demo|stop|status) [ -n "$CMD" ] || CMD="$arg" ;;
  esac
done
ARGS=("$@")
if [ -z "$CMD" ]; then CMD=start; ARGS+=(start); fi
if [ "$CMD" = start ] || [ "$CMD" = demo ]; then
  # A wrong option or word is named by the launcher's own parser, in one line with exit 2, before any build.
  python3 "$ROOT/tools/cluster" --build "$BUILD" "${ARGS[@]}" --options-only
  export CCACHE_DIR="${CCACHE_DIR:-$ROOT/build/.ccache}"
  # Quiet when nothing changed: ninja configures again by itself when a CMake file did, and its
  # two lines of a build with nothing to do are left out.
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCLUSTER_TESTS=OFF
  fi
  ( cd "$BUILD" && ninja -j "${JOBS:-$(nproc)}" ) 2>&1 | { grep --line-buffered -v -x -E \
    -e '\[0/[0-9]+\] Re-checking globbed directories\.\.\.' -e 'ninja: no work to do\.' || true; }
fi
# The launcher names any program that is not built yet and then answers 1; a bad option answers 2.
exec python3 "$ROOT/tools/cluster" --build "$BUILD" "${ARGS[@]}"
