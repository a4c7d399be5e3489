#!/usr/bin/env bash
# One entry point for developers and CI.
#   scripts/dev.sh run [args...]  install packages, Release build, start the program
#   scripts/dev.sh test           install packages, Debug build with ASan+UBSan, run every test
#   scripts/dev.sh bench          Release build, run the benchmarks
#   scripts/dev.sh fuzz [seconds] clang build of the fuzz targets, run each for [seconds] (default 60), half the
#                                 cores at a time; findings land in build/fuzz/fuzz/corpus/<target>-findings/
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

# The fuzz targets need clang and libFuzzer: Debian's clang 16 (clang 14 cannot compile std::expected with this
# standard library).
build_fuzz() {
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLEDGER_TESTS=OFF -DLEDGER_FUZZ=ON >/dev/null
  cmake --build "$root/build/fuzz" -j "$jobs" --target fuzz_targets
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
    (cd "$root/build/asan" && ctest --output-on-failure -j "$jobs" "$@")
    # Every fuzz target replays its seeds and regression inputs, then fuzzes briefly, so that a regression shows.
    # A run narrowed by ctest arguments leaves them out.
    [ $# -eq 0 ] || exit 0
    build_fuzz
    cd "$root/build/fuzz"
    ctest --output-on-failure -j "$jobs"
    ;;
  fuzz)
    bash "$root/scripts/deps.sh"
    build_fuzz
    seconds="${1:-60}"
    logs="$root/build/fuzz/logs"
    mkdir -p "$logs"
    parallel=$(( jobs / 2 > 0 ? jobs / 2 : 1 ))
    fuzz_dir="$root/fuzz" out="$root/build/fuzz/fuzz"
    ls "$out"/fuzz_* | xargs -P "$parallel" -I{} bash -c '
      name="$(basename "$1")"; name="${name#fuzz_}"
      if bash "$2/run_target.sh" "$1" "$name" "$2" "$3/seeds" "$3/corpus" "$4" >"$5/$name.log" 2>&1; then
        status=ok; else status=FAILED; fi
      stats="$(grep -E "^#[0-9]+.*(DONE|cov)" "$5/$name.log" | tail -1)"
      echo "$name: $status $stats"' _ {} "$fuzz_dir" "$out" "$seconds" "$logs"
    echo "logs: $logs; findings: $out/corpus/<target>-findings/"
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
    echo "usage: scripts/dev.sh run [args...] | test [ctest args...] | bench [benchmark args...] | fuzz [seconds]" >&2
    exit 2
    ;;
esac
