#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang into build-fuzz/
# and runs each of them in turn.
#
#   scripts/fuzz.sh <minutes> [target...]
#                                  each target (all when none is named) for
#                                  <minutes> minutes; the new inputs that add
#                                  coverage are merged into
#                                  fuzz/corpus/<target>/ (commit them)
#   scripts/fuzz.sh --ci <seconds> the seconds shared by all targets, at least
#                                  10 s each; the committed corpus is only read
#
# fuzz/<target>.dict is passed as the target's dictionary when present. A
# crash, a sanitizer report or an input that runs for 10 s stops the run; the
# input that caused it is left in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 <minutes> [target...] | --ci <seconds>" >&2; exit 2; }
keep=1
named=()
if [[ ${1:-} == --ci && $# == 2 ]]; then
  [[ $2 =~ ^[0-9]+$ ]] || usage
  keep=0
  total=$2
elif [[ ${1:-} =~ ^[0-9]+$ && $1 -gt 0 ]]; then
  minutes=$1
  shift
  named=("$@")
else
  usage
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELMO_FUZZ=ON >/dev/null
cmake --build build-fuzz
mapfile -t fuzzers < <(find build-fuzz -maxdepth 1 -type f -executable -name '*_fuzz' | sort)
((${#fuzzers[@]})) || { echo "no fuzz targets built" >&2; exit 1; }
if ((${#named[@]})); then
  fuzzers=()
  for name in "${named[@]}"; do
    [[ -x build-fuzz/$name && $name == *_fuzz ]] || { echo "no fuzz target $name" >&2; exit 2; }
    fuzzers+=("build-fuzz/$name")
  done
fi
if ((keep)); then
  seconds=$((minutes * 60))
else
  seconds=$((total / ${#fuzzers[@]}))
  ((seconds >= 10)) || seconds=10
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  corpus=fuzz/corpus/$name
  # An input that runs for 10 s is a hang: it fails the run at once.
  options=(-max_total_time="$seconds" -timeout=10 -artifact_prefix=build-fuzz/)
  [[ -f fuzz/$name.dict ]] && options+=(-dict="fuzz/$name.dict")
  # New inputs go to a scratch corpus; the committed one is only read here.
  mkdir "$work/$name"
  seeds=()
  [[ -d $corpus ]] && seeds=("$corpus")
  echo "-- $name: $seconds s"
  if ! "$fuzzer" "${options[@]}" "$work/$name" "${seeds[@]}" >"build-fuzz/$name.log" 2>&1; then
    tail -n 60 "build-fuzz/$name.log"
    echo "$name failed; the input that did it is in build-fuzz/"
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "build-fuzz/$name.log" || true
  if ((keep)); then
    mkdir -p "$corpus"
    before=$(find "$corpus" -type f | wc -l)
    "$fuzzer" -merge=1 "$corpus" "$work/$name" >"build-fuzz/$name.merge.log" 2>&1
    echo "   corpus $corpus: $before -> $(find "$corpus" -type f | wc -l) inputs"
  fi
done
