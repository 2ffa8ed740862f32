#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, integration
# and end-to-end tests, the control panel in a headless browser, the patch
# script's Node tests, the same C++ tests under ASan+UBSan, TSan for the
# concurrency-heavy tests, a clang -Wthread-safety build, the Windows build of
# the whole program and its tests under wine, and a short run of each fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build=$root/build
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvo-share/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

section() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }

section "Node.js and engine packages for the end-to-end tests"
"$root/scripts/prepare-node.sh" >/dev/null

section "build and test (RelWithDebInfo)"
"$root/scripts/build.sh" "$build/release"
# An include that climbs up the layers must not compile.
"$root/scripts/check-layers.py" "$build/release"
(cd "$build/release" && ctest --output-on-failure -j "$jobs" --timeout 900)

section "engine patch script (Node test runner)"
"$root/scripts/test-patch.sh"

section "end-to-end OAuth flow with the MCP SDK client (Node test runner)"
"$root/scripts/test-e2e.sh" "$build/release/korvo-share"
"$root/scripts/test-browser.sh" "$build/release/korvo-share"

section "ASan + UBSan build of the unit and integration tests"
"$root/scripts/build.sh" "$build/asan" -DKORVO_SANITIZE=ON -DKORVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# The engine installation is covered above; under the sanitizers it would
# only repeat npm's work.
(cd "$build/asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
  ctest --output-on-failure -j "$jobs" --timeout 900 -E 'EngineInstall')

section "TSan build of the concurrency-heavy tests (contexts, HTTP, engine client, OAuth, tunnel runner)"
tsan=$build/tsan
if [[ ! -f $tsan/build.ninja ]]; then
  cmake -S "$root" -B "$tsan" -G Ninja -DKORVO_TSAN=ON -DKORVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$tsan" -j "$jobs" --target base_test engine_test oauth_test tunnel_test fake_engine tunnel_standin
for t in base_test engine_test oauth_test tunnel_test; do
  (cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 "./$t" --gtest_brief=1)
done

section "clang -Wthread-safety"
"$root/scripts/build.sh" "$build/tsa" -DCMAKE_CXX_COMPILER=clang++ -DKORVO_THREAD_SAFETY=ON -DKORVO_TESTS=OFF -DKORVO_BENCH=OFF

section "Windows build of the whole program (mingw-w64) and its tests under wine"
"$root/scripts/test-windows.sh"

if [[ -x $root/fuzz/run.sh ]]; then
  section "fuzz targets (short runs)"
  "$root/fuzz/run.sh" 10
fi
section "all tests passed"
