#!/usr/bin/env bash
# Compiler launcher of the test programs a check build compiles for their
# diagnostics only (QOR_TESTS=check, cmake/qor.cmake):
#   no-object.sh [launcher...] <compiler> <flags... -fsyntax-only> -o <obj> -c <src>
# The compiler writes no object then; once it succeeds this one writes an
# empty one in its place, so the build sees its output and the unity
# launcher's file-by-file fallback can still join them.
set -uo pipefail

obj="" compiler=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[$i]}" = -o ] && obj=${args[$((i + 1))]}
done
for a in "${args[@]}"; do
  case ${a##*/} in
    ccache | sccache) ;;
    *) compiler=$a; break ;;
  esac
done
"$@" || exit
[ -n "$obj" ] || exit 0
"$compiler" -x c++ -c /dev/null -o "$obj"
