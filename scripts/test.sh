#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds, and runs every test:
# the portability check, the macOS build check (the helper, its tools and
# the unit tests linked for both Mac CPU types and checked), the CI
# workflows against their schema, the unit tests under AddressSanitizer+UBSan
# (built in a clone of HEAD with nothing beside it) and under
# ThreadSanitizer (each bounded in time), every fuzzer for a bounded time,
# and last the whole suite (unit and system tests) on the main build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-layers.sh
bash scripts/build.sh

echo "== portability: Linux-only calls outside Linux files"
bash scripts/portability-check.sh

echo "== macOS: the helper, its tools and the unit tests linked for arm64 and x86_64 Macs"
bash scripts/macos-build-check.sh

echo "== CI workflows"
bash scripts/check-workflows.sh

# The repository stands alone: one of the sanitizer builds is made in a
# clone of the committed HEAD in an empty folder, so that nothing outside
# the repository (a file beside a checkout, one left untracked) can stand in
# for what it lacks. It costs no build of its own.
alone=$(mktemp -d)
trap 'rm -rf "$alone"' EXIT
git init -q "$alone/velmo"
# Its last commit alone: the history is not needed, and a shallow
# checkout (as CI may make) has none to give.
git -C "$alone/velmo" fetch -q --depth 1 "$PWD" HEAD
git -C "$alone/velmo" -c advice.detachedHead=false checkout -q FETCH_HEAD
[[ -z $(git status --porcelain) ]] ||
  echo "note: the clone holds HEAD ($(git rev-parse --short HEAD)) without this worktree's uncommitted changes"

for sanitizer in address,undefined thread; do
  if [[ $sanitizer == thread ]]; then
    source=. dir=build-thread
    echo "== unit tests under -fsanitize=$sanitizer"
  else
    source=$alone/velmo dir=$alone/velmo/build-address
    echo "== unit tests under -fsanitize=$sanitizer, in a clone of HEAD with nothing beside it"
  fi
  cmake -S "$source" -B "$dir" -G Ninja -DVELMO_WERROR=ON -DVELMO_SANITIZE="$sanitizer" >/dev/null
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
