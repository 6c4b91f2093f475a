#!/usr/bin/env bash
# Requests per second and latency of the control interface's /status against
# nginx (one worker) answering the same bytes, measured with wrk in one
# interleaved run: helper, nginx, helper, nginx... so that both see the same
# machine. Both run in a network namespace made here. Then the helper's
# resident memory with 1,000 idle connections held. A measurement, not a test:
#   helper round N: <req/s> req/s, p99 <ms> ms, <µs> µs CPU per request
#   nginx round N: (the same)
#   helper: median <req/s> req/s, p99 <ms> ms, <µs> µs CPU per request;
#     nginx: (the same); ratio <helper req/s / nginx req/s>
#   rss idle <kB> kB, with 1000 idle connections <kB> kB
# Usage: bench/control-throughput.sh BUILD_DIR. Needs root, iproute2, python3;
# installs wrk and nginx from Debian when they are missing (nginx's service is
# kept from starting). ROUNDS, SECONDS_PER_ROUND, CONNECTIONS override.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
ROUNDS=${ROUNDS:-3}
SECONDS_PER_ROUND=${SECONDS_PER_ROUND:-5}
CONNECTIONS=${CONNECTIONS:-50}
NS=velmobench$$
STATE=$(mktemp -d "/tmp/$NS.XXXXXX")
HELPER_PID= NGINX_PID=
cleanup() {
  [ -n "$HELPER_PID" ] && kill "$HELPER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$STATE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! command -v wrk >/dev/null || ! [ -x /usr/sbin/nginx ]; then
  # Debian starts a service on installation unless policy-rc.d forbids it.
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wrk nginx >/dev/null
  rm -f /usr/sbin/policy-rc.d
fi

ip netns add "$NS"
ip -n "$NS" link set lo up
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$STATE/token"
TOKEN=$(cat "$STATE/token")

VELMO_HELPER_TEST=1 VELMO_HELPER_TOKEN_FILE="$STATE/token" \
  ip netns exec "$NS" "$BUILD/velmo-network-helper" run 2>"$STATE/helper.log" &
HELPER_PID=$!

# nginx answers /status with the helper's idle answer from memory: the same
# status, the same 35-byte body (the newline inside the quotes is part of
# it) and the same two headers beside its own Server, Date and Connection.
cat >"$STATE/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $STATE/nginx.pid;
error_log $STATE/nginx.error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:8080 reuseport;
    location = /status {
      default_type application/json;
      add_header Cache-Control no-store;
      return 200 '{"up":false,"version":"2026.12.7"}
';
    }
  }
}
CONF
ip netns exec "$NS" /usr/sbin/nginx -c "$STATE/nginx.conf" -p "$STATE" &
NGINX_PID=$!

for _ in $(seq 50); do
  grep -q "listening on" "$STATE/helper.log" && ip netns exec "$NS" curl -s -o /dev/null http://127.0.0.1:8080/status && break
  sleep 0.1
done

NGINX_WORKER=$(pgrep -P "$NGINX_PID" -f "nginx: worker")
# The server's own CPU time in clock ticks, every thread's, user and system.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# round URL PID: "<req/s> <p99 ms> <server CPU µs per request>" of one wrk run.
# wrk, one thread, can take as much of the machine as the server: on a small
# machine it sets the pace, and then the CPU time shows which server works less.
round() {
  local before after
  before=$(cpu_ticks "$2")
  ip netns exec "$NS" wrk -t1 -c"$CONNECTIONS" -d"${SECONDS_PER_ROUND}s" --latency \
    -H "Host: 127.0.0.1:51829" -H "x-velmo-helper-token: $TOKEN" "$1" >"$STATE/wrk.out"
  after=$(cpu_ticks "$2")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '/^Requests\/sec:/ {rps=$2} /requests in/ {n=$1}
     /^ +99%/ {v=$2; ms=v+0; if (v ~ /us$/) ms/=1000; if (v ~ /[^m]s$/ && v !~ /us$/) ms*=1000; p99=ms}
     END {printf "%.0f %.2f %.1f\n", rps, p99, ticks / hz * 1e6 / n}' "$STATE/wrk.out"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$ROUNDS"); do
  read -r rps p99 cpu < <(round http://127.0.0.1:51829/status "$HELPER_PID")
  echo "helper round $i: $rps req/s, p99 $p99 ms, $cpu µs CPU per request" | tee -a "$STATE/helper.rounds"
  read -r rps p99 cpu < <(round http://127.0.0.1:8080/status "$NGINX_WORKER")
  echo "nginx round $i: $rps req/s, p99 $p99 ms, $cpu µs CPU per request" | tee -a "$STATE/nginx.rounds"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { awk '{print $'"$2"'}' "$1" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
helper_rps=$(median "$STATE/helper.rounds" 4) nginx_rps=$(median "$STATE/nginx.rounds" 4)
echo "helper: median $helper_rps req/s, p99 $(median "$STATE/helper.rounds" 7) ms," \
  "$(median "$STATE/helper.rounds" 9) µs CPU per request;" \
  "nginx: median $nginx_rps req/s, p99 $(median "$STATE/nginx.rounds" 7) ms," \
  "$(median "$STATE/nginx.rounds" 9) µs CPU per request;" \
  "ratio $(awk -v h="$helper_rps" -v n="$nginx_rps" 'BEGIN {printf "%.2f", h / n}')"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$HELPER_PID/status"; }
idle=$(rss)
# 1,000 connections that stay quiet; held while the memory is read. The idle
# limit is 60 s and the header limit 5 s: each has sent one request first.
held=$(ip netns exec "$NS" python3 - "$TOKEN" "$HELPER_PID" <<'PY'
import resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
request = (f"GET /status HTTP/1.1\r\nHost: 127.0.0.1:51829\r\nx-velmo-helper-token: {sys.argv[1]}\r\n\r\n").encode()
held = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", 51829))
    s.sendall(request)
    s.recv(4096)
    held.append(s)
time.sleep(1)
print(next(l.split()[1] for l in open(f"/proc/{sys.argv[2]}/status") if l.startswith("VmRSS")))
PY
)
echo "rss idle $idle kB, with 1000 idle connections $held kB"
