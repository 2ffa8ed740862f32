#!/usr/bin/env bash
# Cross-builds the whole program for Windows x64 with mingw-w64 (the same
# CMake project as the Linux build, with cmake/mingw-w64.cmake) and runs the
# test programs under wine in a private prefix inside the build tree.
# Idempotent: the toolchain, the build and the prefix are reused.
# Usage: scripts/test-windows.sh [BUILD_DIR]   (default: build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/windows}
wine_bin=/usr/lib/wine/wine64

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || [[ ! -x $wine_bin ]] || ! command -v wineserver >/dev/null; then
  echo "== installing mingw-w64 and wine"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev >/dev/null
fi

echo "== building into $build"
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvo-share/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# A tree configured from another source folder (the former Windows-only
# project) is configured afresh; the wine prefix in it is kept.
if [[ -f $build/CMakeCache.txt ]] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles" "$build/build.ninja"
fi
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_BENCH=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
fi
tests=(base_test platform_test engine_test oauth_test tunnel_test provision_test integration_test)
cmake --build "$build" -j "$(nproc)" --target korvo-share "${tests[@]}" fake_engine platform_helper

# The program needs nothing but system DLLs (everything else is linked in).
dlls=$(x86_64-w64-mingw32-objdump -p "$build/korvo-share.exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "== korvo-share.exe imports: $(echo $dlls) ($(stat -c %s "$build/korvo-share.exe") bytes)"
for dll in $dlls; do
  case $dll in
    kernel32.dll|user32.dll|advapi32.dll|shell32.dll|ole32.dll|bcrypt.dll|crypt32.dll|winhttp.dll|ws2_32.dll|mswsock.dll|msvcrt.dll|shlwapi.dll|userenv.dll|api-ms-win-*) ;;
    *) echo "korvo-share.exe imports a DLL that is not part of Windows: $dll"; exit 1 ;;
  esac
done

# A private prefix: no display, no debugger (a crash must not exit 0), quiet.
export WINEPREFIX=$build/wineprefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() { wineserver -k >/dev/null 2>&1 || true; }
trap cleanup EXIT
if [[ ! -f $WINEPREFIX/.korvo-ready ]]; then
  echo "== preparing the wine prefix (once)"
  rm -rf "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
  "$wine_bin" winecfg /v win10 </dev/null >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.korvo-ready"
fi
wineserver -p 60 </dev/null >/dev/null 2>&1 || true  # one server kept up between the test programs (may be up already)
# Start the prefix's services now with no output attached: started by a test
# run they would inherit its output and hold it open.
"$wine_bin" wineboot </dev/null >/dev/null 2>&1 || true

# Test sources that only the Linux build has, with the reasons, are listed
# in cmake/Targets.cmake (KORVO_LINUX_ONLY_TESTS).
echo "== not built for Windows (see cmake/Targets.cmake for why):" \
  $(sed -n '/set(KORVO_LINUX_ONLY_TESTS$/,/)/p' "$root/cmake/Targets.cmake" | grep -o '[a-z_/]*\.cc')

status=0
for exe in "${tests[@]}"; do
  echo "== $exe.exe under wine"
  log=$build/$exe.log
  rc=0
  timeout 600 "$wine_bin" "$build/$exe.exe" --gtest_color=no </dev/null >"$log" 2>&1 || rc=$?
  tr -d '\r' <"$log"  # Windows output ends lines with CRLF
  if [[ $rc -ne 0 ]]; then
    echo "$exe.exe failed (exit $rc; wine keeps only 8 bits, 124 = timed out)"
    status=1
  fi
done
if [[ $status -ne 0 ]]; then
  echo "Windows tests FAILED"
else
  echo "Windows tests passed"
fi
exit $status
