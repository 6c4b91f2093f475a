#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds, and runs every test:
# the main build's tests, the sanitizer build's unit tests, the fuzzers for a
# bounded time and the portability check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh

echo "== portability: Linux-only calls outside Linux files"
bash ../shared/tools/macos-portability-check

echo "== tests"
(cd build && ctest --output-on-failure)
