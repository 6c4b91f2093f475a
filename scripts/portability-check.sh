#!/usr/bin/env bash
# Finds Linux-only calls, constants, headers and paths in the code that a Mac
# builds too. Linux-only code lives in files whose names end in _linux
# (tun_linux.cpp, udp_batch_linux.cpp, ..._linux_test.cpp) or inside a branch
# that only Linux compiles: `#ifdef __linux__`, `#if defined(__linux__)`
# (also joined with && to more conditions), or the #else of `#ifndef
# __linux__`. Comments are not code and are skipped.
#
# Checked: every tracked C and C++ file of what ships: the helper, the engine
# (its core and its edges: engine/tun, engine/conn, engine/netmon,
# engine/uapi, engine/base), the HTTP server and the tools. Not checked: the
# tests, fuzzers and benchmarks; the unit tests a Mac builds are compiled and
# linked against macOS's headers by scripts/macos-build-check.sh.
#
#   bash scripts/portability-check.sh     exit 1 and file:line: text for each use
set -euo pipefail
cd "$(dirname "$0")/.."

# Every folder here must hold portable code to check: a layout that moved
# files out of reach of the check would otherwise pass unchecked.
portable_folders=(src adapters common http tools engine engine/tun engine/conn engine/netmon engine/uapi
  engine/base)
not_portable='^(tests|fuzz|bench)/|_linux(_test)?\.(c|cc|cpp|h|hh|hpp)$'

words=(
  # system calls and library functions macOS lacks
  accept4 pipe2 dup3 ppoll 'epoll_[a-z0-9_]+' eventfd signalfd 'timerfd_[a-z0-9_]+' 'inotify_[a-z0-9_]+'
  recvmmsg sendmmsg prctl gettid memfd_create sendfile splice getrandom sched_setaffinity
  clock_nanosleep renameat2 statx fallocate posix_fadvise
  # flags and options macOS lacks
  SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL MSG_MORE MSG_ZEROCOPY O_PATH O_TMPFILE CLOCK_BOOTTIME
  SO_RCVBUFFORCE SO_SNDBUFFORCE SO_BINDTODEVICE SO_MARK IP_MTU_DISCOVER IP_RECVERR IP_FREEBIND
  UDP_SEGMENT UDP_GRO
  # Linux's TUN device and netlink
  TUNSETIFF IFF_NO_PI IFF_TUN IFF_TAP AF_NETLINK NETLINK_ROUTE AF_PACKET
)
headers='(linux|asm)/[A-Za-z0-9_/]+\.h|sys/(epoll|eventfd|prctl|signalfd|timerfd|inotify|sysinfo|sendfile)\.h|<(endian|byteswap|malloc|features)\.h>'
paths='/proc/|/dev/net/tun'
pattern="(^|[^A-Za-z0-9_])($(IFS='|'; echo "${words[*]}"))([^A-Za-z0-9_]|\$)|$headers|$paths"

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hh' '*.hpp' | grep -Ev "$not_portable")
for folder in "${portable_folders[@]}"; do
  printf '%s\n' "${files[@]}" | grep -q "^$folder/[^/]*$" ||
    { echo "portability-check: no portable source in $folder/ to check" >&2; exit 1; }
done

# Prints file:line: text for each match outside comments and Linux-only
# branches. Each open #if is one of: linux (only Linux compiles it), notlinux
# (Linux never does; its #else is Linux's), other.
found=$(awk -v pattern="$pattern" '
  FNR == 1 { depth = 0; comment = 0 }
  function kind(condition) {
    if (condition ~ /^(ifdef|if[ \t]+defined[ \t]*\(?)[ \t]*__linux__/ && condition !~ /\|\|/) return "linux"
    if (condition ~ /^(ifndef[ \t]+__linux__|if[ \t]+!defined[ \t]*\(?[ \t]*__linux__[ \t]*\)?)[ \t]*$/) return "notlinux"
    return "other"
  }
  function inLinux(   i) {
    for (i = 1; i <= depth; i++) if (state[i] == "linux") return 1
    return 0
  }
  {
    code = $0
    # Block comments, possibly over several lines, then line comments.
    if (comment) { if (sub(/^.*\*\//, "", code)) comment = 0; else next }
    gsub(/\/\*([^*]|\*+[^*\/])*\*+\//, "", code)
    if (sub(/\/\*.*$/, "", code)) comment = 1
    sub(/\/\/.*$/, "", code)
    if (code ~ /^[ \t]*#[ \t]*if/) {
      directive = code; sub(/^[ \t]*#[ \t]*/, "", directive)
      state[++depth] = kind(directive); next
    }
    if (code ~ /^[ \t]*#[ \t]*elif/) {
      directive = code; sub(/^[ \t]*#[ \t]*el/, "", directive)
      state[depth] = kind(directive); next
    }
    if (code ~ /^[ \t]*#[ \t]*else/) {
      state[depth] = state[depth] == "notlinux" ? "linux" : "other"; next
    }
    if (code ~ /^[ \t]*#[ \t]*endif/) { if (depth > 0) depth--; next }
    if (code ~ pattern && !inLinux()) printf "%s:%d: %s\n", FILENAME, FNR, $0
  }' "${files[@]}")

if [[ -n $found ]]; then
  echo "$found"
  echo "portability-check: $(grep -c . <<<"$found") Linux-only use(s) in code a Mac builds;" \
    "move them into a *_linux file or an #ifdef __linux__ block" >&2
  exit 1
fi
echo "portability: no Linux-only calls in ${#files[@]} portable source files"
