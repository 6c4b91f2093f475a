#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds, and runs every test:
# the portability check, the macOS build check (every unit compiled for
# macOS), the unit tests under AddressSanitizer+UBSan and under
# ThreadSanitizer, every fuzzer for a bounded time, and last the whole suite
# (unit and system tests) on the main build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh

echo "== portability: Linux-only calls outside Linux files"
bash ../shared/tools/macos-portability-check

echo "== macOS: every unit of the helper, the engine and its tools compiled for macOS"
bash scripts/macos-build-check.sh

for sanitizer in address,undefined thread; do
  dir=build-${sanitizer%%,*}
  echo "== unit tests under -fsanitize=$sanitizer"
  cmake -S . -B "$dir" -G Ninja -DVELMO_WERROR=ON -DVELMO_SANITIZE="$sanitizer" >/dev/null
  cmake --build "$dir" --target unit_tests
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 TSAN_OPTIONS=halt_on_error=1 \
    "$dir/unit_tests" --gtest_brief=1
done

fuzz_seconds=60  # shared by every fuzz target, at least 10 s each
echo "== fuzzing: every fuzz target, $fuzz_seconds s in all"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELMO_FUZZ=ON >/dev/null
cmake --build build-fuzz
mapfile -t fuzzers < <(find build-fuzz -maxdepth 1 -type f -executable -name '*_fuzz' | sort)
if ((${#fuzzers[@]})); then
  seconds=$((fuzz_seconds / ${#fuzzers[@]}))
  ((seconds >= 10)) || seconds=10
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  for fuzzer in "${fuzzers[@]}"; do
    name=$(basename "$fuzzer")
    # New inputs go to a scratch corpus; the committed seeds are only read.
    mkdir "$work/$name"
    seeds=()
    [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
    echo "-- $name: $seconds s"
    if ! "$fuzzer" -max_total_time="$seconds" -artifact_prefix=build-fuzz/ \
        "$work/$name" "${seeds[@]}" >"build-fuzz/$name.log" 2>&1; then
      tail -n 60 "build-fuzz/$name.log"
      echo "$name failed; the input that did it is in build-fuzz/"
      exit 1
    fi
    grep -E '^Done [0-9]+ runs' "build-fuzz/$name.log" || true
  done
fi

echo "== tests"
cd build && ctest --output-on-failure
