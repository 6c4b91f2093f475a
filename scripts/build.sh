#!/usr/bin/env bash
# Builds the helper, the engine's tools and the tests into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DVELMO_WERROR=ON >/dev/null
cmake --build build
