#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and
# integration tests, the same under ASan+UBSan, a clang -Wthread-safety build,
# and the Windows build of the platform layer under wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build=$root/build
jobs=$(nproc)

echo "== build and test (RelWithDebInfo)"
"$root/scripts/build.sh" "$build/release"
(cd "$build/release" && ctest --output-on-failure -j "$jobs")

echo "== ASan + UBSan build of unit and integration tests"
"$root/scripts/build.sh" "$build/asan" -DKORVO_SANITIZE=ON -DKORVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
(cd "$build/asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")

echo "== clang -Wthread-safety"
"$root/scripts/build.sh" "$build/tsa" -DCMAKE_CXX_COMPILER=clang++ -DKORVO_THREAD_SAFETY=ON -DKORVO_TESTS=OFF -DKORVO_BENCH=OFF

if [[ -x $root/scripts/test-windows.sh ]]; then
  echo "== Windows build of the platform layer (mingw-w64, wine)"
  "$root/scripts/test-windows.sh"
fi
