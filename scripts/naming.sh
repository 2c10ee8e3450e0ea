#!/usr/bin/env bash
# The naming check (.clang-tidy) on the C++ files changed since the merge base
# with main, or in the last commit where there is no main branch (a CI clone).
# Tests, benchmarks and fuzz targets keep their own local names. Files given
# as arguments are checked instead of the changed ones.
#   QOR_JOBS  parallel checks (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=$(command -v clang-tidy-19 || true)
if [ -z "$tidy" ]; then
  echo "naming: clang-tidy-19 not installed; check skipped"
  exit 0
fi

if [ $# -gt 0 ]; then
  changed=$(printf '%s\n' "$@")
elif git rev-parse -q --verify main >/dev/null; then
  changed=$(git diff --name-only --diff-filter=ACMR "$(git merge-base HEAD main)" -- '*.cpp' '*.hpp')
else
  changed=$(git diff-tree --no-commit-id --name-only --diff-filter=ACMR -r HEAD -- '*.cpp' '*.hpp')
fi
files=$(printf '%s\n' "$changed" | grep -Ev '/(tests|bench|fuzz)/' || true)
if [ -z "$files" ]; then
  echo "naming: no changed C++ file to check"
  exit 0
fi

includes=()
for d in crates/*/include crates/*/*/include; do [ -d "$d" ] && includes+=("-I$d"); done
check() {
  local f=$1 comp lang=c++
  comp=$(dirname "$f")
  while [ "$comp" != . ] && [ ! -d "$comp/include" ] && [ ! -d "$comp/src" ]; do comp=$(dirname "$comp"); done
  case $f in *.hpp) lang=c++-header ;; esac
  "$tidy" --quiet "$f" -- -x "$lang" -std=c++23 "${includes[@]}" "-I$comp/include" "-I$comp/src" -DQOR_LAB_HOOKS=1 2>&1 |
    grep -E '(warning|error): .*\[readability-identifier-naming' && return 1
  return 0
}
export -f check
export tidy
export includes_text="${includes[*]}"
fail=0
printf '%s\n' $files | xargs -P "${QOR_JOBS:-$(nproc)}" -I{} bash -c 'includes=($includes_text); check "$1"' _ {} || fail=1
if [ "$fail" -ne 0 ]; then
  echo "naming: names outside the scheme (see .clang-tidy)"
  exit 1
fi
echo "naming: $(printf '%s\n' $files | wc -l) files follow the scheme"
