#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds, and shows the helper's
# main job: the control server in a network namespace of its own, answering a
# guarded /status and refusing a request without the token. Everything it
# makes is removed on the way out, however the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh

ns="velmo-demo-$$"
work=$(mktemp -d)
helper_pid=""
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }

step "a network namespace of our own ($ns), so the host's network is untouched"
ip netns add "$ns"
ip -n "$ns" link set lo up

step "a fresh random token (the installer would write it to the app's user)"
umask 077  # the token is a secret: readable by its owner only
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$work/helper-token"
echo >>"$work/helper-token"
token=$(tr -d '\n' <"$work/helper-token")
echo "token file: $work/helper-token"

step "starting: velmo-network-helper run (token file moved with VELMO_HELPER_TEST=1)"
VELMO_HELPER_TEST=1 VELMO_HELPER_TOKEN_FILE="$work/helper-token" \
  ip netns exec "$ns" ./build/velmo-network-helper run 2>"$work/helper.log" &
helper_pid=$!
for _ in $(seq 50); do grep -q "listening on" "$work/helper.log" && break; sleep 0.1; done
cat "$work/helper.log"

in_ns() { ip netns exec "$ns" "$@"; }

step "GET /status with the token: the idle report"
echo "\$ curl -si -H 'x-velmo-helper-token: <token>' http://127.0.0.1:51829/status"
in_ns curl -si -H "x-velmo-helper-token: $token" http://127.0.0.1:51829/status

step "GET /status without the token: refused"
echo "\$ curl -si http://127.0.0.1:51829/status"
in_ns curl -si http://127.0.0.1:51829/status

step "GET /status from a web page (an Origin header): refused before the token is looked at"
echo "\$ curl -si -H 'Origin: https://example.com' -H 'x-velmo-helper-token: <token>' http://127.0.0.1:51829/status"
in_ns curl -si -H "Origin: https://example.com" -H "x-velmo-helper-token: $token" http://127.0.0.1:51829/status

step "done: stopping the helper and removing the namespace"
