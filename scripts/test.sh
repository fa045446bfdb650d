#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer+UBSan (clang, fuzz targets included)
# and runs every test: unit suites, process tests and short fuzz runs. Arguments go
# to ctest (scripts/test.sh -R NAME runs the tests whose names match NAME).
#
# A full run (no arguments) then builds the util suite once more without sanitizers
# (Release, in $BUILD-pool) and runs the block pool's own tests there: the pool
# steps aside under a sanitizer, so only that build exercises it. POOL_TESTS=0 skips
# this stage, POOL_TESTS=1 forces it with arguments too. That build needs nothing of
# the first, so it runs at the lowest priority while the suite runs (the cluster
# tests run alone and leave cores idle); its output follows the suite's.
#
# ctest passes over an option it does not know and runs every test: the arguments are checked first, against
# the ctest options that select, repeat or report tests; anything else is one line, exit code 2, before a build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

wrong() { echo "scripts/test.sh: $1 (arguments go to ctest: scripts/test.sh -R NAME runs the tests whose names match NAME)" >&2; exit 2; }
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  arg="${args[i]}"
  case "$arg" in
    -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 0 ;;
    -R|-E|-L|-LE|-FA|-FS|-FC|-I|-j|-C|-O|--tests-regex|--exclude-regex|--label-regex|--label-exclude|\
    --fixture-exclude-any|--fixture-exclude-setup|--fixture-exclude-cleanup|--tests-information|--parallel|\
    --build-config|--output-log|--output-junit|--repeat|--repeat-until-fail|--timeout|--stop-time|--test-load|\
    --max-width|--resource-spec-file|--test-output-size-passed|--test-output-size-failed|--test-output-truncation)
      [ $((i + 1)) -lt ${#args[@]} ] || wrong "$arg needs a value"
      i=$((i + 1)) ;;
    -j[0-9]*|-V|--verbose|-VV|--extra-verbose|-Q|--quiet|-N|--show-only|--show-only=*|--output-on-failure|\
    --stop-on-failure|--progress|--rerun-failed|--schedule-random|-U|--union|--print-labels|--no-tests=error|\
    --no-tests=ignore|--no-label-summary|--no-subproject-summary|--debug|-F) ;;
    -*) wrong "$arg is not a ctest option that selects, repeats or reports tests" ;;
    *) wrong "$arg is not an option" ;;
  esac
done
BUILD="${BUILD_DIR:-$ROOT/build/test}"
JOBS="${JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$ROOT/build/.ccache}"
POOL_TESTS="${POOL_TESTS:-$([ $# -eq 0 ] && echo 1 || echo 0)}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCLUSTER_ASAN=ON -DCLUSTER_FUZZ=ON -DCLUSTER_BENCH=ON -DCLUSTER_WERROR=ON
cmake --build "$BUILD" -j "$JOBS"

POOL_BUILD="${POOL_BUILD_DIR:-$BUILD-pool}"
pool_build() {
  cmake -S "$ROOT" -B "$POOL_BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCLUSTER_WERROR=ON
  cmake --build "$POOL_BUILD" -j "$JOBS" --target test_util
}
if [ "$POOL_TESTS" = 1 ]; then
  POOL_LOG="$(mktemp)"
  set -m                          # the build in a process group of its own: an early exit ends all of it
  ( renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true; pool_build ) >"$POOL_LOG" 2>&1 &
  POOL_PID=$!
  set +m
  trap 'kill -- -"$POOL_PID" 2>/dev/null || true; rm -f "$POOL_LOG"' EXIT
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 "$@"

if [ "$POOL_TESTS" = 1 ]; then
  pool_status=0
  wait "$POOL_PID" || pool_status=$?
  cat "$POOL_LOG"
  if [ "$pool_status" != 0 ]; then
    echo "test.sh: the pool build failed ($pool_status)" >&2
    exit "$pool_status"
  fi
  ctest --test-dir "$POOL_BUILD" --output-on-failure -j "$JOBS" --timeout 600 -R '^BlockPool\.' \
    --no-tests=error
fi
