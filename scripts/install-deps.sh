#!/usr/bin/env bash
# Installs, from Debian 12's packages, everything the build, the tests, the
# demo and the benchmarks need. Safe to run again: apt skips what is there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build clang libclang-rt-14-dev
  libboost-dev nlohmann-json3-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 curl wireguard-go wireguard-tools iperf3 iputils-ping socat busybox-static nftables
  googletest llvm patch xz-utils gpgv python3-yaml
)
# The macOS build check builds GoogleTest from Debian's googletest sources
# and reads the Mach-O files it links with LLVM's tools; its libcrypto is
# OpenSSL's source with Debian's patches applied (xz and patch), taken
# through Debian's signed indexes (gpgv). The workflow check reads the
# workflows' YAML with Python's yaml module. It installs its
# compiler with npm, as the workflow check does its validator: Debian's npm
# only where the machine has none, as it would clash with a Node.js
# installed another way.
command -v npm >/dev/null || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # Without --no-install-recommends, wireguard-tools pulls in a kernel image.
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
