#!/usr/bin/env bash
# Runs one build folder's suites N times, each run pinned to two cores beside
# a busy loop pinned to the same two, so that a test whose outcome depends on
# the scheduler shows up as a failure rather than as luck. Several core pairs
# may run at once, each with its own busy loop, the N runs shared between them.
#
#   scripts/repeat_under_load.sh [options] <build folder>
#     -n N            runs in all (default 20)
#     -R PATTERN      only the tests ctest's -R takes
#     -L LABEL        only the tests with this label (build-tsan: tsan unless given)
#     -j JOBS         tests at once in a run (default 2, the two cores)
#     --pairs A,B ... the core pairs, one run at a time on each (default 0,1)
#     --loops K       busy loops beside each run (default 1)
#     --timeout S     ctest's time-out per test (default as scripts/test.sh gives it)
#     --logs DIR      where each run's output goes (default <build>/repeat-logs/<time>)
#
# The folders are those scripts/test.sh builds: build-asan (every suite, with
# its sanitizer options), build-tsan (the concurrent suites, label tsan) and
# build (the suites that need no sanitizers). Example, from the project folder:
#   scripts/repeat_under_load.sh --pairs 0,1 2,3 4,5 -n 20 build-tsan
# Each run prints one line; the last line is the summary, and the exit status
# is 1 when any run failed.
set -euo pipefail

usage() {
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

runs=20
pattern=
label=
label_given=0
jobs=2
loops=1
timeout=
logs=
pairs=()
build=

while [ $# -gt 0 ]; do
  case $1 in
    -n) runs=$2; shift 2 ;;
    -R) pattern=$2; shift 2 ;;
    -L) label=$2; label_given=1; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --loops) loops=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --logs) logs=$2; shift 2 ;;
    --pairs)
      shift
      while [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+,[0-9]+$ ]]; do
        pairs+=("$1")
        shift
      done
      ;;
    -h | --help) usage ;;
    -*) echo "repeat_under_load: unknown option $1" >&2; usage ;;
    *)
      [ -z "$build" ] || { echo "repeat_under_load: one build folder only ($build, $1)" >&2; exit 2; }
      build=$1
      shift
      ;;
  esac
done

[ -n "$build" ] || usage
[ -f "$build/CTestTestfile.cmake" ] || { echo "repeat_under_load: $build is not a built ctest folder" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "repeat_under_load: -n takes a count, not $runs" >&2; exit 2; }
[ ${#pairs[@]} -gt 0 ] || pairs=("0,1")
command -v taskset >/dev/null || { echo "repeat_under_load: taskset is missing (util-linux)" >&2; exit 2; }
# taskset takes a list that names a core this machine lacks, and runs on the
# rest: such a pair would be one loaded core, not two.
cores=$(nproc --all)
for pair in "${pairs[@]}"; do
  for core in ${pair/,/ }; do
    [ "$core" -lt "$cores" ] || { echo "repeat_under_load: core $core of pair $pair is not on this machine (cores 0 to $((cores - 1)))" >&2; exit 2; }
  done
done
build=$(cd "$build" && pwd)

# The sanitizer options and time-outs of scripts/test.sh, by folder name.
env_args=()
case $(basename "$build") in
  build-asan)
    env_args=(ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
    : "${timeout:=900}"
    ;;
  build-tsan)
    env_args=("TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0 atexit_sleep_ms=0")
    [ "$label_given" = 1 ] || label=tsan
    : "${timeout:=900}"
    ;;
  *) : "${timeout:=600}" ;;
esac

[ -n "$logs" ] || logs=$build/repeat-logs/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$logs"
commit=$(git -C "$build" rev-parse --short HEAD 2>/dev/null || echo unknown)

ctest_args=(--test-dir "$build" --output-on-failure -j "$jobs" --timeout "$timeout")
[ -z "$pattern" ] || ctest_args+=(-R "$pattern")
[ -z "$label" ] || ctest_args+=(-L "$label")

busy=()
stop_busy() {
  local pid
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
workers=()
on_exit() {
  local pid
  for pid in "${workers[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_busy
}
trap on_exit EXIT
trap 'exit 130' INT TERM

for pair in "${pairs[@]}"; do
  for ((k = 0; k < loops; ++k)); do
    taskset -c "$pair" bash -c 'while :; do :; done' &
    busy+=($!)
  done
done

# One run: a line "run I/N (cores A,B): ..." in the pair's result file.
one_run() {
  local i=$1 pair=$2 log=$logs/run-$1.log start rc=0 total failed names
  start=$(date +%s)
  env "${env_args[@]}" taskset -c "$pair" ctest "${ctest_args[@]}" >"$log" 2>&1 || rc=$?
  total=$(sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/p' "$log" | tail -n 1)
  failed=$(sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/p' "$log" | tail -n 1)
  names=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -nE 's/^[[:space:]]+[0-9]+ - (.*)$/\1/p' | tr '\n' ';')
  if [ -z "$total" ]; then
    # No summary: ctest found no test, or did not get to its end.
    total=0
    failed=1
    names="no ctest summary (exit $rc)"
  elif [ "$rc" != 0 ] && [ "$failed" = 0 ]; then
    failed=1
    names="ctest exit $rc"
  fi
  printf 'run %d/%d (cores %s): %d of %d tests failed in %ds%s\n' "$i" "$runs" "$pair" "$failed" "$total" \
    $(($(date +%s) - start)) "${names:+: ${names%;}}"
}

# The suites list their tests when ctest starts and a program is newer than
# its list (gtest's discovery before the run): one listing first, alone, so
# that runs started together do not write and read those lists at once.
listed=$(env "${env_args[@]}" ctest --test-dir "$build" -N ${pattern:+-R "$pattern"} ${label:+-L "$label"} |
  sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
[ "${listed:-0}" -gt 0 ] || { echo "repeat_under_load: no test in $build matches" >&2; exit 2; }

started=$(date +%s)
echo "repeat_under_load: $runs runs of $build${pattern:+ -R $pattern}${label:+ -L $label} ($listed tests) at $commit," \
  "on core pairs ${pairs[*]}, $loops busy loop(s) each; logs in $logs"
p=0
for pair in "${pairs[@]}"; do
  (
    for ((i = p + 1; i <= runs; i += ${#pairs[@]})); do one_run "$i" "$pair" | tee -a "$logs/results-$p.txt"; done
  ) &
  workers+=($!)
  p=$((p + 1))
done
for pid in "${workers[@]}"; do wait "$pid" || true; done
workers=()
stop_busy

cat "$logs"/results-*.txt | sort -t' ' -k2 -n >"$logs/results.txt"
done_runs=$(grep -c '^run ' "$logs/results.txt" || true)
bad_runs=$(grep -vc ' 0 of [0-9]* tests failed' "$logs/results.txt" || true)
bad_tests=$(sed -nE 's/.*: ([0-9]+) of [0-9]+ tests failed.*/\1/p' "$logs/results.txt" | awk '{s += $1} END {print s + 0}')
echo "summary: $(basename "$build")${pattern:+ -R $pattern}${label:+ -L $label}, $done_runs of $runs runs on" \
  "${#pairs[@]} loaded core pair(s) at $commit: $bad_runs runs with a failure, $bad_tests failed tests in all" \
  "($(($(date +%s) - started)) s; $logs/results.txt)"
[ "$done_runs" = "$runs" ] && [ "$bad_runs" = 0 ]
