#!/usr/bin/env bash
# Builds everything and runs the test suite.
#   ./test.sh              the default build, quick tests
#   ./test.sh --sanitize   the AddressSanitizer + UBSan build, quick tests
#   ./test.sh --slow       also the slow soaks (label "slow")
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup
build=build
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
ctest_args=(--output-on-failure -j "$(nproc)")
slow=0
for a in "$@"; do
  case "$a" in
    --sanitize) build=build-asan; cmake_args+=(-DTANDRIX_SANITIZE=ON) ;;
    --slow) slow=1 ;;
    --werror) cmake_args+=(-DTANDRIX_WERROR=ON) ;;
    *) echo "usage: ./test.sh [--sanitize] [--slow] [--werror]" >&2; exit 2 ;;
  esac
done
[ -n "${CI:-}" ] && cmake_args+=(-DTANDRIX_WERROR=ON)
cmake -S . -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
if [ "$slow" = 1 ]; then
  ctest --test-dir "$build" "${ctest_args[@]}"
else
  ctest --test-dir "$build" "${ctest_args[@]}" -LE slow
fi
