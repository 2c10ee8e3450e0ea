#!/usr/bin/env bash
# Compiler launcher for unity batches (see cmake/qor.cmake):
#   unity-compile.sh [launcher...] <compiler> <flags...> -o <obj> -c <batch.cpp>
# Compiles the batch as one translation unit. When that fails, the files of
# the batch compile one by one with the same flags and are joined into the
# one object the build expects: a real error is then reported against its own
# file only, and a clash of file-scope names between files of the batch costs
# time but breaks nothing (a notice names the batch to fix).
set -uo pipefail

cmd=("$@")
src="" obj="" depfile=""
for ((i = 0; i < ${#cmd[@]}; i++)); do
  case ${cmd[$i]} in
    -c) src=${cmd[$((i + 1))]} ;;
    -o) obj=${cmd[$((i + 1))]} ;;
    -MF) depfile=${cmd[$((i + 1))]} ;;
  esac
done
case $src in
  */unity/*/batch_*.cpp) ;;
  *) exec "${cmd[@]}" ;;
esac

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if "${cmd[@]}" 2>"$log"; then
  cat "$log" >&2
  exit 0
fi

# One by one: the same command with each included file in place of the
# batch, without the dependency file, into a scratch folder.
scratch=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$scratch"' EXIT
batch_dir=$(cd "$(dirname "$src")" && pwd)
files=()
while IFS= read -r line; do
  if [[ $line =~ ^#include\ \"(.*)\"$ ]]; then
    files+=("$batch_dir/${BASH_REMATCH[1]}")
  fi
done <"$src"

objs=()
failed=0
n=0
for f in "${files[@]}"; do
  one=()
  for ((i = 0; i < ${#cmd[@]}; i++)); do
    case ${cmd[$i]} in
      -MD) ;;
      -MT | -MF) i=$((i + 1)) ;;
      -o) one+=(-o "$scratch/$n.o"); i=$((i + 1)) ;;
      -c) one+=(-c "$f"); i=$((i + 1)) ;;
      *) one+=("${cmd[$i]}") ;;
    esac
  done
  if "${one[@]}"; then
    objs+=("$scratch/$n.o")
  else
    failed=1
  fi
  n=$((n + 1))
done
((failed == 0)) || exit 1

# The batch compiled file by file: so its files clash with each other.
{
  echo "note: unity batch ${src##*/unity/} has files whose file-scope names clash; they compiled one by one."
  echo "note: rename the clash (or see cmake/qor.cmake to opt a file out). The batch said:"
  grep -E 'error' "$log" | head -n 5
} >&2

# The dependency file, from the preprocessor alone, which a clash never stops.
if [ -n "$depfile" ]; then
  pre=()
  for ((i = 0; i < ${#cmd[@]}; i++)); do
    case ${cmd[$i]} in
      -o) pre+=(-o /dev/null); i=$((i + 1)) ;;
      -c) pre+=(-E "$src"); i=$((i + 1)) ;;
      *) pre+=("${cmd[$i]}") ;;
    esac
  done
  "${pre[@]}" || exit 1
fi
ld -r -o "$obj" "${objs[@]}"
