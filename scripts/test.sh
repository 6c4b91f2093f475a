#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds, and runs every test:
# the portability check, the macOS build check (the helper, its tools and
# the unit tests linked for both Mac CPU types and checked), the CI
# workflows against their schema, the unit tests under AddressSanitizer+UBSan
# and under ThreadSanitizer (each bounded in time), every fuzzer for a
# bounded time, and last the whole suite (unit and system tests) on the main
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-layers.sh
bash scripts/build.sh

echo "== portability: Linux-only calls outside Linux files"
bash ../shared/tools/macos-portability-check

echo "== macOS: the helper, its tools and the unit tests linked for arm64 and x86_64 Macs"
bash scripts/macos-build-check.sh

echo "== CI workflows"
bash scripts/check-workflows.sh

for sanitizer in address,undefined thread; do
  dir=build-${sanitizer%%,*}
  echo "== unit tests under -fsanitize=$sanitizer"
  cmake -S . -B "$dir" -G Ninja -DVELMO_WERROR=ON -DVELMO_SANITIZE="$sanitizer" >/dev/null
  cmake --build "$dir" --target unit_tests
  # A few times the usual run (under half a minute with either sanitizer,
  # a minute on a busy machine): a deadlock fails the run instead of holding CI.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 TSAN_OPTIONS=halt_on_error=1 \
    timeout --kill-after=10 300 "$dir/unit_tests" --gtest_brief=1
done

echo "== fuzzing: every fuzz target, 60 s in all"
bash scripts/fuzz.sh --ci 60

echo "== tests"
cd build && ctest --output-on-failure
