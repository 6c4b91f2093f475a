#!/usr/bin/env bash
# wgtun's answers to its command line and to a configuration it refuses, as
# a table: exit status, standard output, standard error (each error once),
# and that nothing was made: no interface appears in the namespace (watched
# with `ip monitor`, so one made and dropped again is seen too) and no
# configuration socket is left. The last row is the one that runs, to show
# the watch sees what wgtun makes. Everything runs in a network namespace
# this test makes and always removes (see wg_netns_lib.sh).
#
# Usage: wgtun_arguments_test.sh BUILD_DIR. Needs root, /dev/net/tun,
# iproute2. Exits non-zero on the first failed check.
set -euo pipefail
BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
source "$(dirname "$0")/wg_netns_lib.sh"

lab_prepare "$BUILD" ip setpriv
LAB_STATE=$(mktemp -d /tmp/wgtun-arguments.XXXXXX)
LAB_PIDS=()
declare -A LAB_NS=([a]=wgtun-arguments-$$)
mkdir -p "$LAB_STATE/uapi" /run/wireguard
ip netns add "${LAB_NS[a]}"
ip -n "${LAB_NS[a]}" monitor link >"$LAB_STATE/links" &
LAB_PIDS+=("$!")
sleep 0.3  # until the monitor listens

usage_line='usage: wgtun [--portable] [NAME [MTU]]'
# Each row: expected status ("runs": still running after 2 s), standard
# output's first line, standard error's first line, how many lines of
# standard error start with "wgtun:", the set text on standard input, then
# the arguments.
rows=(
  "0|$usage_line||0||-h"
  "0|$usage_line||0||--help"
  "0|$usage_line||0||wgt%d 1420 --help"
  "2||wgtun: unknown option --bogus|1||--bogus"
  "2||wgtun: unknown option -x|1||-x wgt%d"
  "2||wgtun: MTU 1420abc is not 576 to 65535|1||wgt%d 1420abc"
  "2||wgtun: MTU 575 is not 576 to 65535|1||wgt%d 575"
  "2||wgtun: unexpected argument extra|1||wgt%d 1420 extra"
  "1||wgtun: error: configuration refused: line 1: invalid device key \"bogus\"|1|bogus=1|wgt%d"
  "runs|wgt0||0|listen_port=0|wgt%d 1420"
)

step "wgtun's answers, row by row"
for row in "${rows[@]}"; do
  IFS='|' read -r want_status want_out want_err want_errors input arguments <<<"$row"
  # shellcheck disable=SC2086 # the arguments are words
  set -- $arguments
  printf '%s\n' "$input" >"$LAB_STATE/in"
  seen=$(wc -c <"$LAB_STATE/links")
  setpriv --pdeathsig KILL ip netns exec "${LAB_NS[a]}" \
    sh -c 'mount --bind "$0" /run/wireguard && exec "$@"' "$LAB_STATE/uapi" "$BUILD/wgtun" "$@" \
    <"$LAB_STATE/in" >"$LAB_STATE/out" 2>"$LAB_STATE/err" &
  pid=$!
  LAB_PIDS+=("$pid")
  status=runs
  if lab_wait 2 eval "! lab_alive $pid"; then
    status=0
    wait "$pid" || status=$?
  fi
  sleep 0.2  # the monitor's news of the last change
  made=$(tail -c +$((seen + 1)) "$LAB_STATE/links" | grep -c 'wgt' || true)
  sockets=$(find "$LAB_STATE/uapi" -name '*.sock' | wc -l)
  if [ "$status" = runs ]; then
    kill -TERM "$pid"
    stopped=0
    wait "$pid" || stopped=$?
    [ "$stopped" = 0 ] || fail "wgtun $arguments: exit status $stopped after SIGTERM"
  fi
  what="wgtun $arguments"
  [ "$status" = "$want_status" ] || fail "$what: status $status, not $want_status; it wrote: $(cat "$LAB_STATE/out" "$LAB_STATE/err")"
  [ "$(head -1 "$LAB_STATE/out")" = "$want_out" ] || fail "$what: standard output starts \"$(head -1 "$LAB_STATE/out")\""
  [ "$(head -1 "$LAB_STATE/err")" = "$want_err" ] || fail "$what: standard error starts \"$(head -1 "$LAB_STATE/err")\""
  errors=$(grep -c '^wgtun:' "$LAB_STATE/err" || true)
  [ "$errors" = "$want_errors" ] || fail "$what: $errors lines from wgtun on standard error, not $want_errors: $(cat "$LAB_STATE/err")"
  if [ "$want_status" = 2 ]; then
    grep -qxF "$usage_line" "$LAB_STATE/err" || fail "$what: no usage on standard error"
  fi
  if [ "$want_status" = runs ]; then
    [ "$made" -ge 1 ] && [ "$sockets" = 1 ] || fail "$what: made $made interfaces and $sockets sockets, not 1 and 1"
  else
    [ "$made" = 0 ] && [ "$sockets" = 0 ] || fail "$what: made $made interfaces and $sockets sockets"
  fi
  ok "$what: status $status${want_err:+, \"$want_err\"}"
done

echo
echo "PASS: wgtun checks its arguments and its configuration before it makes anything, and says each fault once"
