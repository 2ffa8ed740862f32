#!/bin/sh
# Builds the OAuth fuzz targets with clang (libFuzzer + ASan + UBSan) in
# build/fuzz-oauth and runs each for a short while.
# Usage: fuzz/run.sh [seconds per target, default 10]
# Needs clang and its libFuzzer runtime (Debian: libclang-rt-14-dev).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz-oauth"
seconds="${1:-10}"
targets="oauth_register_fuzz oauth_authorize_fuzz oauth_token_fuzz oauth_snapshot_fuzz"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -O1" \
  -DCMAKE_PROJECT_INCLUDE="$root/fuzz/project_hook.cmake" \
  -DKORVO_SANITIZE=ON -DKORVO_TESTS=OFF -DKORVO_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $targets

for t in $targets; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  # The endpoint targets keep a server across inputs on purpose, which the
  # per-input leak heuristic takes for leaks; the exit-time check still runs.
  leaks=0
  [ "$t" = oauth_snapshot_fuzz ] && leaks=1
  echo "== $t (${seconds}s)"
  (cd "$build" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks="$leaks" \
      -print_final_stats=1 "$corpus" 2>&1 | grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|invariant broken|SUMMARY)" || true)
  # A crash leaves crash-* files behind and a non-zero status above.
  if ls "$build"/crash-* "$build"/leak-* "$build"/timeout-* >/dev/null 2>&1; then
    echo "findings in $build" >&2
    exit 1
  fi
done
