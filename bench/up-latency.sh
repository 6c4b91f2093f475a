#!/usr/bin/env bash
# How long the helper takes to answer /up, and its resident memory idle and
# with a tunnel up. The helper runs in a namespace made here (the tunnel's
# peer is a port on the namespace's loopback where nobody listens; /up does
# not wait for it). A measurement, not a test:
#   up <min> <median> <max> ms over ROUNDS
#   rss idle <kB> kB, up <kB> kB
# Usage: bench/up-latency.sh BUILD_DIR [ROUNDS]. Needs root, curl, iproute2.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR [ROUNDS]}" && pwd)
ROUNDS=${2:-10}
NS=velmoup$$
STATE=$(mktemp -d "/tmp/$NS.XXXXXX")
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$STATE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$NS"
ip -n "$NS" link set lo up
head -c 24 /dev/urandom | base64 >"$STATE/token"
cat >"$STATE/up.json" <<JSON
{"privateKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","address":"10.99.0.2/24","mtu":1420,
 "peer":{"publicKey":"4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=","endpoint":"127.0.0.1:51820","allowedIPs":["10.99.0.0/24"]}}
JSON
VELMO_HELPER_TEST=1 VELMO_HELPER_TOKEN_FILE="$STATE/token" ${BENCH_ENV:-} \
  ip netns exec "$NS" "$BUILD/velmo-network-helper" run 2>"$STATE/log" &
PID=$!

call() {  # call PATH [CURL ARGS...]: prints the seconds the answer took
  local path=$1; shift
  ip netns exec "$NS" curl -sf -o /dev/null -w '%{time_total}\n' -X POST \
    -H "x-velmo-helper-token: $(cat "$STATE/token")" "$@" "http://127.0.0.1:51829$path"
}
rss() { awk '/^VmRSS/ {print $2}' "/proc/$PID/status"; }

for _ in $(seq 100); do
  ip netns exec "$NS" curl -s -o /dev/null "http://127.0.0.1:51829/status" && break
  sleep 0.1
done
kill -0 "$PID" 2>/dev/null || { cat "$STATE/log" >&2; exit 1; }
sleep 0.5
idle=$(rss)
times=()
for _ in $(seq "$ROUNDS"); do
  times+=("$(call /up -H 'Content-Type: application/json' --data @"$STATE/up.json")")
  sleep 0.3
  up=$(rss)
  call /down >/dev/null
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 * 1000 }
  END { printf "up %.1f %.1f %.1f ms over %d\n", t[1], t[int((NR + 1) / 2)], t[NR], NR }'
echo "rss idle $idle kB, up $up kB"
