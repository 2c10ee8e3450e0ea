#!/usr/bin/env bash
# The layout check (.clang-format) on the C++ lines changed since the merge
# base with main, or in the last commit where there is no main branch (a CI
# clone); the tree as a whole is not reformatted. Lays the lines out instead
# of failing with --fix.
set -euo pipefail
cd "$(dirname "$0")/.."

cf=$(command -v clang-format-19 || true)
gcf=$(command -v git-clang-format-19 || true)
if [ -z "$cf" ] || [ -z "$gcf" ]; then
  echo "format: clang-format-19 not installed; check skipped"
  exit 0
fi
if git rev-parse -q --verify main >/dev/null; then
  base=$(git merge-base HEAD main)
elif git rev-parse -q --verify HEAD~1 >/dev/null; then
  base=HEAD~1
else
  echo "format: no earlier commit to compare with; check skipped"
  exit 0
fi

if [ "${1:-}" = --fix ]; then
  "$gcf" --binary "$cf" --extensions cpp,hpp "$base" || true
  exit 0
fi
out=$("$gcf" --binary "$cf" --diff --extensions cpp,hpp "$base" 2>&1 || true)
if printf '%s\n' "$out" | grep -q '^diff '; then
  printf '%s\n' "$out"
  echo "format: changed lines outside the layout (scripts/format.sh --fix lays them out)"
  exit 1
fi
echo "format: the changed lines follow the layout"
