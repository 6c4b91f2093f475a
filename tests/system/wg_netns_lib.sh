# shellcheck shell=bash
# A two-namespace WireGuard lab for the interoperability test and the
# throughput benchmark: each side runs either our engine (build/wgtun) or the
# reference (wireguard-go), configured as the other side's peer.
#
#   netns $LAB-<pid>-a                            netns $LAB-<pid>-b
#   veth-a 10.250.0.1/24  <------- veth ------->  veth-b 10.250.0.2/24
#   tunnel 10.99.0.2/24, UDP 51821                tunnel 10.99.0.1/24, UDP 51820
#
# Everything lives in namespaces made here; lab_cleanup (run it from an EXIT
# trap) kills what the lab started and removes the namespaces and state. The
# daemons also die with the script when it is killed outright (a ctest
# timeout): each gets a parent-death signal.
# Needs root, /dev/net/tun, wireguard-go, wg, iproute2. Source it, then call
# lab_init NAME BUILD_DIR.

# Before lab_init: stops the test unless BUILD_DIR has wgtun and every TOOL is
# installed; from then on the lab is removed on exit, also on failure.
# Test output: a step, a passed check, and a failed one, which ends the test
# with the last lines of our engine's log.
step() { echo; echo "== $*"; }
ok() { echo "   ok: $*"; }
fail() {
  echo "   FAIL: $*" >&2
  [ -s "${LAB_STATE:-/nonexistent}/wgtun-a.log" ] &&
    { echo "   (wgtun's log, last lines:)"; tail -20 "$LAB_STATE/wgtun-a.log" | sed 's/^/   | /'; } >&2
  exit 1
}

ping_from() {  # ping_from a|b [ping args]: ping the other side's tunnel address
  local side=$1; shift
  ip netns exec "${LAB_NS[$side]}" ping -n -q "$@" "${LAB_TUN[$(lab_other "$side")]}"
}

lab_prepare() {  # lab_prepare BUILD_DIR TOOL...
  local build=$1 tool; shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "   FAIL: $tool is not installed" >&2; exit 1; }
  done
  [ -x "$build/wgtun" ] || { echo "   FAIL: no $build/wgtun" >&2; exit 1; }
  trap lab_cleanup EXIT
  trap 'exit 130' INT TERM
}

lab_init() {  # lab_init NAME BUILD_DIR
  LAB=$1
  LAB_WGTUN=$2/wgtun
  LAB_STATE=$(mktemp -d "/tmp/$LAB.XXXXXX")
  LAB_PIDS=()
  declare -gA LAB_NS=([a]=$LAB-$$-a [b]=$LAB-$$-b) LAB_VETH=([a]=10.250.0.1 [b]=10.250.0.2)
  declare -gA LAB_TUN=([a]=10.99.0.2 [b]=10.99.0.1) LAB_PORT=([a]=51821 [b]=51820)
  declare -gA LAB_IF=() LAB_PID=()
  mkdir -p "$LAB_STATE/uapi-a" "$LAB_STATE/uapi-b" /run/wireguard
  ip netns add "${LAB_NS[a]}"
  ip netns add "${LAB_NS[b]}"
  ip link add veth-a netns "${LAB_NS[a]}" type veth peer name veth-b netns "${LAB_NS[b]}"
  local s
  for s in a b; do
    ip -n "${LAB_NS[$s]}" addr add "${LAB_VETH[$s]}/24" dev "veth-$s"
    ip -n "${LAB_NS[$s]}" link set lo up
    ip -n "${LAB_NS[$s]}" link set "veth-$s" up
    (umask 077; wg genkey >"$LAB_STATE/$s.key"; wg pubkey <"$LAB_STATE/$s.key" >"$LAB_STATE/$s.pub")
  done
}

lab_cleanup() {
  local pid ns
  for pid in "${LAB_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.3
  for pid in "${LAB_PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for ns in "${LAB_NS[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  [ -n "${LAB_STATE:-}" ] && rm -rf "$LAB_STATE"
}

lab_other() { [ "$1" = a ] && echo b || echo a; }

# Runs CMD in the side's namespace with its own /run/wireguard (bound over
# from the state directory), so the UAPI sockets of both sides and of parallel
# labs never clash.
lab_in() {  # lab_in a|b CMD...
  local side=$1; shift
  ip netns exec "${LAB_NS[$side]}" sh -c 'mount --bind "$0" /run/wireguard && exec "$@"' \
    "$LAB_STATE/uapi-$side" "$@"
}

lab_wait() {  # lab_wait SECONDS CMD...: until CMD succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

lab_hex() { base64 -d | od -An -tx1 | tr -d ' \n'; }

lab_address_up() {  # lab_address_up SIDE: tunnel address on the side's interface
  local side=$1
  ip -n "${LAB_NS[$side]}" addr add "${LAB_TUN[$side]}/24" dev "${LAB_IF[$side]}"
  ip -n "${LAB_NS[$side]}" link set "${LAB_IF[$side]}" up
}

# Starts wireguard-go on SIDE with the other side as its peer; with
# WITH_ENDPOINT=1 it is told the other side's endpoint, else it must learn it.
# LAB_WIREGUARD_GO names another build of it (default: the one on PATH).
lab_start_go() {  # lab_start_go SIDE [WITH_ENDPOINT]
  local side=$1 other; other=$(lab_other "$1")
  LAB_IF[$side]=wg0
  WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error setpriv --pdeathsig KILL setsid ip netns exec "${LAB_NS[$side]}" \
    sh -c 'mount --bind "$0" /run/wireguard && exec "$1" wg0' "$LAB_STATE/uapi-$side" "${LAB_WIREGUARD_GO:-wireguard-go}" \
    </dev/null >>"$LAB_STATE/go-$side.log" 2>&1 &
  LAB_PID[$side]=$!
  LAB_PIDS+=("$!")
  lab_wait 5 test -S "$LAB_STATE/uapi-$side/wg0.sock" || { echo "wireguard-go gave no UAPI socket" >&2; return 1; }
  local endpoint=()
  [ "${2:-0}" = 1 ] && endpoint=(endpoint "${LAB_VETH[$other]}:${LAB_PORT[$other]}")
  lab_in "$side" wg set wg0 listen-port "${LAB_PORT[$side]}" private-key "$LAB_STATE/$side.key" \
    peer "$(cat "$LAB_STATE/$other.pub")" allowed-ips "${LAB_TUN[$other]}/32" "${endpoint[@]}"
  lab_address_up "$side"
}

# Starts our engine (wgtun) on SIDE, configured through its standard input.
lab_start_ours() {  # lab_start_ours SIDE [WITH_ENDPOINT]
  local side=$1 other; other=$(lab_other "$1")
  {
    echo "private_key=$(lab_hex <"$LAB_STATE/$side.key")"
    echo "listen_port=${LAB_PORT[$side]}"
    echo "public_key=$(lab_hex <"$LAB_STATE/$other.pub")"
    [ "${2:-0}" = 1 ] && echo "endpoint=${LAB_VETH[$other]}:${LAB_PORT[$other]}"
    echo "allowed_ip=${LAB_TUN[$other]}/32"
  } >"$LAB_STATE/$side.set"
  lab_run_ours "$side"
}

# Starts our engine (wgtun) on SIDE with the set text in $LAB_STATE/SIDE.set,
# and gives its interface the address LAB_TUN[SIDE]. A side of its own may
# share another's namespace (LAB_NS[SIDE]); it needs $LAB_STATE/uapi-SIDE.
lab_run_ours() {  # lab_run_ours SIDE
  local side=$1
  chmod 600 "$LAB_STATE/$side.set"
  rm -f "$LAB_STATE/wgtun-$side.out"
  setpriv --pdeathsig KILL setsid ip netns exec "${LAB_NS[$side]}" \
    sh -c 'mount --bind "$0" /run/wireguard && exec "$1" "wgt%d" 1420' \
    "$LAB_STATE/uapi-$side" "$LAB_WGTUN" <"$LAB_STATE/$side.set" \
    >"$LAB_STATE/wgtun-$side.out" 2>>"$LAB_STATE/wgtun-$side.log" &
  LAB_PID[$side]=$!
  LAB_PIDS+=("$!")
  lab_wait 5 test -s "$LAB_STATE/wgtun-$side.out" || { cat "$LAB_STATE/wgtun-$side.log" >&2; return 1; }
  LAB_IF[$side]=$(head -1 "$LAB_STATE/wgtun-$side.out")
  lab_address_up "$side"
}

# wireguard-go on side b, wgtun on side a knowing b's endpoint, and a first
# ping through the tunnel; the test fails with WHY when there is none.
lab_start_tunnel() {  # lab_start_tunnel WHY
  lab_start_go b
  lab_start_ours a 1 || fail "wgtun did not start"
  ping_from a -c 2 -i 0.2 -W 5 >/dev/null || fail "$1"
}

# What the system handed the side's engine through its interface so far.
lab_tun_tx() {  # lab_tun_tx SIDE packets|bytes
  ip -n "${LAB_NS[$1]}" -s -j link show "${LAB_IF[$1]}" |
    python3 -c "import json,sys; print(json.load(sys.stdin)[0]['stats64']['tx']['$2'])"
}

lab_alive() {  # lab_alive PID: running and not a zombie
  local st; st=$(sed -n 's/^.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}

lab_stop() {  # lab_stop SIDE: stop whatever runs on SIDE and wait until its interface is gone
  local side=$1 pid=${LAB_PID[$1]:-}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  lab_wait 5 eval "! lab_alive $pid" || kill -9 "$pid" 2>/dev/null || true
  lab_wait 5 sh -c "! ip -n ${LAB_NS[$side]} link show ${LAB_IF[$side]}" || true
  rm -f "$LAB_STATE/uapi-$side/"*.sock
  LAB_PID[$side]=
}
