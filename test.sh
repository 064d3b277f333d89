#!/usr/bin/env bash
# Builds everything and runs the test suite.
#   ./test.sh              the default build, quick tests
#   ./test.sh --sanitize   the AddressSanitizer + UBSan build, quick tests
#   ./test.sh --slow       also the slow soaks (label "slow")
#   ./test.sh --windows    the Windows cross-build (scripts/build-windows) and
#                          its quick tests under Wine, then the Linux build's
#                          test of the Linux and Windows programs on one host
set -euo pipefail
cd "$(dirname "$0")"
build=build
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
ctest_args=(--output-on-failure -j "$(nproc)")
slow=0
windows=0
for a in "$@"; do
  case "$a" in
    --sanitize) build=build-asan; cmake_args+=(-DTANDRIX_SANITIZE=ON) ;;
    --slow) slow=1 ;;
    --werror) cmake_args+=(-DTANDRIX_WERROR=ON) ;;
    --windows) windows=1 ;;
    *) echo "usage: ./test.sh [--sanitize] [--slow] [--werror] [--windows]" >&2; exit 2 ;;
  esac
done
[ -n "${CI:-}" ] && cmake_args+=(-DTANDRIX_WERROR=ON)
if [ "$windows" = 1 ]; then
  bash scripts/setup --windows
  werror=()
  [ -n "${CI:-}" ] && werror=(-DTANDRIX_WERROR=ON)
  # Wine's configuration of its own, made on the first start (some seconds).
  export WINEPREFIX="${WINEPREFIX:-$PWD/build-windows/wine}"
  export WINEDEBUG=-all
  JOBS="$(nproc)" scripts/build-windows "${werror[@]}"
  mkdir -p "$WINEPREFIX"
  # Wine's server started here, on no test's output: the test whose Wine
  # started it would else seem to run (and take one of ctest's slots) until
  # the server ends, as the server keeps that test's output open.
  wineserver=/usr/lib/wine/wineserver
  [ -x "$wineserver" ] || wineserver=$(command -v wineserver)
  "$wineserver" -p </dev/null >/dev/null 2>&1
  trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
  /usr/lib/wine/wine64 cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
  labels=(-LE slow)
  [ "$slow" = 1 ] && labels=()
  ctest --test-dir build-windows "${ctest_args[@]}" "${labels[@]}"
  # The Linux programs beside the Windows ones on one host.
  cmake -S . -B build "${cmake_args[@]}" >/dev/null
  cmake --build build -j "$(nproc)"
  TANDRIX_WINDOWS_BUILD="$PWD/build-windows" ctest --test-dir build --output-on-failure \
    -R 'LinuxAndWindowsProgramsShareOneHost'
  exit 0
fi
bash scripts/setup
cmake -S . -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ "$slow" = 1 ]; then
  ctest --test-dir "$build" "${ctest_args[@]}"
else
  ctest --test-dir "$build" "${ctest_args[@]}" -LE slow
fi
