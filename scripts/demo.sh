#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds, and shows the helper's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
./build/velmo-network-helper version
