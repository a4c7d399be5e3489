#!/usr/bin/env bash
# One entry point for developers and CI.
#   scripts/dev.sh run [args...]  install packages, Release build, start the program
#   scripts/dev.sh test           install packages, Debug build with ASan+UBSan, run every test
#   scripts/dev.sh bench          Release build, run the benchmarks
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
cmd="${1:-}"
[ $# -gt 0 ] && shift

configure_and_build() {  # build-dir, cmake args...
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "$cmd" in
  run)
    bash "$root/scripts/deps.sh"
    configure_and_build "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DLEDGER_TESTS=OFF
    exec "$root/build/release/ledger-hauler" "$@"
    ;;
  test)
    bash "$root/scripts/deps.sh"
    configure_and_build "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DLEDGER_SANITIZE=ON
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    cd "$root/build/asan"
    ctest --output-on-failure -j "$jobs" "$@"
    ;;
  bench)
    bash "$root/scripts/deps.sh"
    configure_and_build "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DLEDGER_BENCH=ON
    for b in "$root"/build/release/bench/*_bench; do
      echo "== $(basename "$b")"
      "$b" "$@"
    done
    ;;
  *)
    echo "usage: scripts/dev.sh run [args...] | test [ctest args...] | bench [benchmark args...]" >&2
    exit 2
    ;;
esac
