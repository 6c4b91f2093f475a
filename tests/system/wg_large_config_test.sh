#!/usr/bin/env bash
# A country-sized configuration through our engine's configuration socket:
# `wg setconf` of one peer with 130,560 allowed IPs (several MiB of set text,
# read as it arrives), then `wg show` lists every one of them. Runs in a
# network namespace this test makes and always removes (see wg_netns_lib.sh).
#
# Usage: wg_large_config_test.sh BUILD_DIR. Needs root, /dev/net/tun, wg.
# Exits non-zero on the first failed check.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"

lab_prepare "$BUILD" wg ip

step "setup: wgtun on side a"
lab_init "wgc$$" "$BUILD"
lab_start_ours a || fail "wgtun did not start"
ok "${LAB_IF[a]} up"

step "wg setconf: one peer, 130,560 allowed IPs"
count=130560
{
  echo "[Interface]"
  echo "PrivateKey = $(cat "$LAB_STATE/a.key")"
  echo "[Peer]"
  echo "PublicKey = $(cat "$LAB_STATE/b.pub")"
  awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "AllowedIPs = 10.%d.%d.%d/32\n", int(i / 65536), int(i / 256) % 256, i % 256 }'
} >"$LAB_STATE/large.conf"
started=$SECONDS
lab_in a timeout 120 wg setconf "${LAB_IF[a]}" "$LAB_STATE/large.conf" || fail "wg setconf failed"
ok "applied in $((SECONDS - started)) s"

step "wg show lists them all"
listed=$(lab_in a wg show "${LAB_IF[a]}" allowed-ips | awk '{print NF - 1}')
[ "$listed" = "$count" ] || fail "wg show lists $listed allowed IPs"
ok "$listed allowed IPs"

echo
echo "PASS: a configuration of $count allowed IPs is taken whole"
