#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 3600) and prints the edges (libFuzzer's "cov") each reached
# after one minute and at the end. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# Targets come from an ASan+fuzz build (scripts/test.sh makes one; BUILD_DIR picks another). Each runs at
# the lowest priority on one core, JOBS (default 2) at a time, on a working corpus under
# $BUILD_DIR/fuzz-runs/<target>/ seeded from fuzz/corpus/<target>/; new inputs stay there, crashes are
# written there too (crash-*, leak-*, timeout-*, oom-*) and make the script exit non-zero. An input counts
# as hung after FUZZ_TIMEOUT seconds (default 60: at the lowest priority on a busy machine a run can stall).
# vault_links also runs vault's Lua worker with the sample scripts when VAULT_FUZZ_MYSQL names a MariaDB
# server holding sample/sql/characters.sql: "host port user password database".
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build/test}"
JOBS="${JOBS:-2}"
SECONDS_EACH="${1:-3600}"
shift || true
# A wrong argument is one line, exit code 2, before any fuzzer starts.
wrong() { echo "scripts/fuzz.sh: $1 (usage: scripts/fuzz.sh [SECONDS] [TARGET...])" >&2; exit 2; }
case "$SECONDS_EACH" in
  -h|--help) sed -n '2,/^set -uo/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 0 ;;
  *[!0-9]*|"") wrong "$SECONDS_EACH is not a number of seconds" ;;
esac
[ "$((10#$SECONDS_EACH))" -gt 0 ] || wrong "$SECONDS_EACH is not a number of seconds (1 or more)"
SECONDS_EACH=$((10#$SECONDS_EACH))
for t in "$@"; do
  [ -f "$ROOT/fuzz/${t}_fuzz.cpp" ] || wrong "$t is not a fuzz target (the targets: $(cd "$ROOT/fuzz" && \
    ls -- *_fuzz.cpp | sed 's/_fuzz\.cpp$//' | tr '\n' ' ' | sed 's/ $//'))"
done
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$ROOT"/fuzz/*_fuzz.cpp; do
    name="$(basename "$src" _fuzz.cpp)"
    targets+=("$name")
  done
fi

# The last "cov:" figure a libFuzzer log shows.
cov_of() { grep -o 'cov: [0-9]*' "$1" 2>/dev/null | tail -1 | cut -d' ' -f2; }

run_one() {
  local name="$1" bin="$BUILD/fuzz/fuzz_$1" dir="$BUILD/fuzz-runs/$1"
  if [ ! -x "$bin" ]; then
    echo "$name: no binary at $bin" > "$dir.result"
    return
  fi
  mkdir -p "$dir/corpus"
  local log="$dir/log.txt"
  # Extra flags the target names in a "// fuzz-flags: ..." line and its dictionary, as ctest passes them.
  local flags; flags="$(sed -n 's|^// fuzz-flags: ||p' "$ROOT/fuzz/${name}_fuzz.cpp")"
  [ -f "$ROOT/fuzz/$name.dict" ] && flags="$flags -dict=$ROOT/fuzz/$name.dict"
  # shellcheck disable=SC2086
  ( cd "$dir" && exec nice -n 19 "$bin" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 \
      -timeout="${FUZZ_TIMEOUT:-60}" -print_final_stats=1 $flags "$dir/corpus" "$ROOT/fuzz/corpus/$name" ) > "$log" 2>&1 &
  local pid=$! first=""
  # A run of a minute or more has a figure at one minute (a run of exactly one its last).
  if [ "$SECONDS_EACH" -ge 60 ]; then
    for _ in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
    first="$(cov_of "$log")"
  fi
  wait "$pid"
  local rc=$?
  local last; last="$(cov_of "$log")"
  local verdict="clean"
  [ $rc -ne 0 ] && verdict="FAILED (exit $rc, see $log)"
  printf '%-18s cov at 1 min: %-6s cov at end: %-6s %s\n' "$name" "${first:--}" "${last:--}" "$verdict" > "$dir.result"
}

mkdir -p "$BUILD/fuzz-runs"
running=0
for t in "${targets[@]}"; do
  rm -f "$BUILD/fuzz-runs/$t.result"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
status=0
for t in "${targets[@]}"; do
  cat "$BUILD/fuzz-runs/$t.result"
  grep -q clean "$BUILD/fuzz-runs/$t.result" || status=1
done
exit $status
