#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit suites, the
# concurrent suites again under ThreadSanitizer, the suites under ASan+UBSan,
# then each fuzz target for a bounded time.
#   QOR_JOBS         parallel jobs (default: number of cores)
#   QOR_FUZZ_SECONDS seconds per fuzz target (default 20)
#   QOR_SKIP_SANITIZERS=1  only the plain suites and the fuzzers
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

"$root/scripts/setup.sh"

jobs=${QOR_JOBS:-$(nproc)}
fuzz_seconds=${QOR_FUZZ_SECONDS:-20}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so that a fresh clone in another folder
# still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

step() { printf '\n== %s\n' "$*"; }

step "build (gcc, RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_LAB_HOOKS=ON >/dev/null
cmake --build build -j "$jobs"

step "unit tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [ "${QOR_SKIP_SANITIZERS:-0}" != 1 ]; then
  # Threads left unjoined on purpose (a stuck drainer, a render worker past its
  # wait) are not leaks here.
  step "concurrent suites under ThreadSanitizer"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=thread -DQOR_LAB_HOOKS=ON \
        -DQOR_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target qor_tsan_suite
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan --timeout 900

  step "all suites under ASan+UBSan"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=address -DQOR_LAB_HOOKS=ON \
        -DQOR_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
fi

step "fuzz targets (clang-19, libFuzzer, ${fuzz_seconds}s each)"
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQOR_FUZZ=ON -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_BENCH=OFF -DQOR_WERROR=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target qor_fuzz_all
fuzz_pass=0
fuzz_fail=0
while IFS=$'\t' read -r target exe seed_dir; do
  [ -n "$target" ] || continue
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  seeds=()
  [ -d "$seed_dir" ] && seeds=("$seed_dir")
  if "$exe" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
       "$corpus" "${seeds[@]}" >"build-fuzz/$target.log" 2>&1; then
    echo "fuzz $target: ok"
    fuzz_pass=$((fuzz_pass + 1))
  else
    echo "fuzz $target: FAILED (build-fuzz/$target.log)"
    tail -n 40 "build-fuzz/$target.log"
    fuzz_fail=$((fuzz_fail + 1))
  fi
done < build-fuzz/fuzz-targets.txt
echo "fuzz: $fuzz_pass passed, $fuzz_fail failed"
[ "$fuzz_fail" -eq 0 ]
