#!/usr/bin/env bash
# Soak of the control interface: 1,000 concurrent client connections send
# 100,000 /status requests while /up and /down churn for 60 s against a local
# wireguard-go peer. Everything runs in the namespace lab of
# tests/system/wg_netns_lib.sh: the helper (soft limit 256 descriptors, as
# launchd gives it) and the clients in one namespace, wireguard-go in the
# other. A measurement, not a test. It prints
#   requests, errors (a failed or non-200 answer), connections the helper
#   closed before answering (to make room; the request is sent again),
#   p50/p99 latency of a /status request (retries included), up/down cycles,
#   and the helper's threads, descriptors and RSS before and after.
# Usage: bench/control-soak.sh BUILD_DIR. Needs root, python3, wireguard-go, wg.
# CONNECTIONS, REQUESTS and CHURN_SECONDS override the sizes.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
export CONNECTIONS=${CONNECTIONS:-1000} REQUESTS=${REQUESTS:-100000} CHURN_SECONDS=${CHURN_SECONDS:-60}
source "$(dirname "$0")/../tests/system/wg_netns_lib.sh"
HELPER_PID=
cleanup() {
  [ -n "$HELPER_PID" ] && kill -9 "$HELPER_PID" 2>/dev/null || true
  lab_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lab_init "ctlsoak$$" "$BUILD"
lab_start_go b
# Side a is the helper's: it brings its own tunnel up through /up.
export TOKEN PRIVATE_KEY PEER_KEY ENDPOINT="${LAB_VETH[b]}:${LAB_PORT[b]}"
TOKEN=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
PRIVATE_KEY=$(cat "$LAB_STATE/a.key")
PEER_KEY=$(cat "$LAB_STATE/b.pub")
echo "$TOKEN" >"$LAB_STATE/token"
VELMO_HELPER_TEST=1 VELMO_HELPER_TOKEN_FILE="$LAB_STATE/token" \
  ip netns exec "${LAB_NS[a]}" prlimit --nofile=256: "$BUILD/velmo-network-helper" run \
  </dev/null 2>"$LAB_STATE/helper.log" &
HELPER_PID=$!
disown "$HELPER_PID"
lab_wait 10 grep -q "listening on" "$LAB_STATE/helper.log" || { cat "$LAB_STATE/helper.log" >&2; exit 1; }

figures() {  # figures LABEL: the helper's threads, descriptors and RSS
  echo "$1: threads $(awk '/^Threads:/ {print $2}' "/proc/$HELPER_PID/status")," \
    "descriptors $(find "/proc/$HELPER_PID/fd" -mindepth 1 -maxdepth 1 | wc -l)," \
    "RSS $(awk '/^VmRSS:/ {print $2}' "/proc/$HELPER_PID/status") KiB"
}

client() {  # client MODE: the Python client below, in the helper's namespace
  ip netns exec "${LAB_NS[a]}" python3 - "$1" <<'PY'
import asyncio, json, os, sys, time

TOKEN = os.environ["TOKEN"]
BODY = json.dumps({
    "privateKey": os.environ["PRIVATE_KEY"], "address": "10.99.0.2/24", "mtu": 1420,
    "peer": {"publicKey": os.environ["PEER_KEY"], "endpoint": os.environ["ENDPOINT"],
             "allowedIPs": ["10.99.0.0/24"], "keepalive": 25}}).encode()


def request(method, path, body=b""):
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:51829\r\nx-velmo-helper-token: {TOKEN}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class Closed(Exception):
    """The helper closed the connection before answering."""


class Client:
    def __init__(self):
        self.reader = self.writer = None

    async def exchange(self, data):
        """One answer's status and body; reconnects when the helper closed the connection."""
        for _ in range(50):
            if self.writer is None:
                self.reader, self.writer = await asyncio.open_connection("127.0.0.1", 51829)
            try:
                self.writer.write(data)
                await self.writer.drain()
                head = await self.reader.readuntil(b"\r\n\r\n")
                length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
                body = await self.reader.readexactly(length)
                return int(head[9:12]), body
            except (ConnectionError, asyncio.IncompleteReadError):
                self.writer.close()
                self.writer = None
                stats["closed"] += 1
        raise Closed()


stats = {"requests": 0, "errors": 0, "closed": 0, "cycles": 0, "cycle_errors": 0}
latencies = []


async def status_load(left, until):
    client = Client()
    while left[0] > 0 and time.monotonic() < until:
        left[0] -= 1
        start = time.monotonic()
        try:
            code, body = await asyncio.wait_for(client.exchange(request("GET", "/status")), 30)
            ok = code == 200 and body.startswith(b"{")
        except (Closed, OSError, asyncio.TimeoutError):
            ok = False
            client = Client()
        latencies.append(time.monotonic() - start)
        stats["requests"] += 1
        stats["errors"] += not ok


async def churn(until):
    client = Client()
    while time.monotonic() < until:
        try:
            up = await asyncio.wait_for(client.exchange(request("POST", "/up", BODY)), 60)
            down = await asyncio.wait_for(client.exchange(request("POST", "/down")), 60)
            stats["cycles"] += 1
            stats["cycle_errors"] += up[0] != 200 or b'"up":true' not in up[1] or down[0] != 200
        except (Closed, OSError, asyncio.TimeoutError):
            stats["cycle_errors"] += 1
            client = Client()


async def main(mode):
    if mode != "soak":
        code, body = await Client().exchange(request("POST", "/" + mode, BODY if mode == "up" else b""))
        print(code, body.decode().strip())
        return
    left = [int(os.environ["REQUESTS"])]
    started = time.monotonic()
    # Bounded in time as well as in count, for a machine that is far too slow.
    tasks = [asyncio.create_task(status_load(left, started + 1200)) for _ in range(int(os.environ["CONNECTIONS"]))]
    tasks.append(asyncio.create_task(churn(started + int(os.environ["CHURN_SECONDS"]))))
    await asyncio.gather(*tasks)
    took = time.monotonic() - started
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
    print(f"requests {stats['requests']} in {took:.1f} s ({stats['requests'] / took:.0f}/s)")
    print(f"errors {stats['errors']}")
    print(f"closed by the helper before an answer, sent again {stats['closed']}")
    print(f"latency p50 {pick(0.50):.1f} ms, p99 {pick(0.99):.1f} ms, max {latencies[-1] * 1000:.1f} ms")
    print(f"up/down cycles {stats['cycles']}, failed {stats['cycle_errors']}")

asyncio.run(main(sys.argv[1]))
PY
}

figures before
client soak
# The peer really answers: one more tunnel, a ping through it, down again.
client up >/dev/null
if ip netns exec "${LAB_NS[a]}" ping -c 3 -i 0.2 -W 2 -w 10 "${LAB_TUN[b]}" >/dev/null; then
  echo "ping through the tunnel: ok"
else
  echo "ping through the tunnel: FAILED"
fi
client down >/dev/null
sleep 2  # connections close as their clients' sockets do
figures after
