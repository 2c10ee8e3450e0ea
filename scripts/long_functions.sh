#!/usr/bin/env bash
# Lists the functions longer than a bound (default 150 lines), longest first,
# over the tracked C++ sources outside tests, benchmarks and fuzz targets:
#   lines  file:first-line  scope::name
# Read with ctags (universal-ctags), so a function is its tag's first to last
# line, comments and blank lines included.
#   long_functions.sh [LINES]
set -euo pipefail
cd "$(dirname "$0")/.."
bound=${1:-150}
command -v ctags >/dev/null || { echo "long_functions: ctags (universal-ctags) not installed" >&2; exit 2; }
git ls-files '*.cpp' '*.hpp' | grep -Ev '/(tests|bench|fuzz)/' |
  ctags -L - -f - --languages=C++ --kinds-C++=f --fields=+ne --extras=-q -x \
    --_xformat='%{end}	%n	%F	%s	%N' 2>/dev/null |
  awk -F'\t' -v bound="$bound" '$1 != "" {
      lines = $1 - $2 + 1
      name = $4 == "" ? $5 : $4 "::" $5
      gsub(/__anon[0-9a-f]+/, "(anonymous)", name)
      if (lines > bound) printf "%d\t%s:%d\t%s\n", lines, $3, $2, name
    }' |
  sort -t$'\t' -k1,1nr
