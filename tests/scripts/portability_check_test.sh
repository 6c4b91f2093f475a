#!/usr/bin/env bash
# scripts/portability-check.sh against a table of small sources in a
# throw-away repository laid out as the project is: each case is one file,
# and the check must flag it or pass it as the table says.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

repo=$work/repo
mkdir -p "$repo/scripts"
cp "$source_dir/scripts/portability-check.sh" "$repo/scripts/"
for folder in src adapters common http tools engine engine/tun engine/conn engine/netmon engine/uapi engine/base; do
  mkdir -p "$repo/$folder"
  echo 'int portable();' >"$repo/$folder/portable.hpp"
done
git -C "$repo" init -q
git -C "$repo" add -A

failures=0
# expect (flagged|passed), the file, its text.
check() {
  local expect=$1 file=$2 text=$3 got
  mkdir -p "$(dirname "$repo/$file")"
  printf '%s\n' "$text" >"$repo/$file"
  git -C "$repo" add "$file"
  if bash "$repo/scripts/portability-check.sh" >"$work/out" 2>&1; then got=passed; else got=flagged; fi
  if [[ $got != "$expect" ]]; then
    echo "FAIL: $file should be $expect, was $got:"
    printf '%s\n' "$text" | sed 's/^/    /'
    sed 's/^/    | /' "$work/out"
    failures=$((failures + 1))
  fi
  git -C "$repo" rm -q -f "$file"
}

check flagged engine/conn/udp.cpp 'int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);'
check flagged engine/tun/tun.cpp '#include <linux/if_tun.h>'
check flagged engine/netmon/watch.cpp 'int e = epoll_create1(0);'
check flagged engine/uapi/socket.cpp 'int fd = accept4(l, nullptr, nullptr, 0);'
check flagged engine/base/random.cpp 'getrandom(buf, n, 0);'
check flagged src/proc.cpp 'std::ifstream in("/proc/self/status");'
check flagged tools/wgtun.cpp 'int n = recvmmsg(fd, msgs, 8, 0, nullptr);'
check flagged engine/device.cpp $'#if defined(__linux__) || defined(__APPLE__)\nint n = sendmmsg(fd, m, 8, 0);\n#endif'
check flagged engine/conn/bind.cpp $'#ifndef __linux__\nsetsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, n, l);\n#endif'
check flagged engine/conn/after.cpp $'#ifdef __linux__\n#else\nint e = eventfd(0, 0);\n#endif'
check flagged engine/conn/code_after_comment.cpp '/* a comment */ int e = eventfd(0, 0);'
check passed engine/conn/udp_batch_linux.cpp 'int n = recvmmsg(fd, msgs, 8, 0, nullptr);'
check passed tests/unit/udp_test.cpp 'int n = recvmmsg(fd, msgs, 8, 0, nullptr);'
check passed engine/conn/guarded.cpp $'#ifdef __linux__\nint n = recvmmsg(fd, m, 8, 0, nullptr);\n#endif'
check passed engine/conn/guarded_and.cpp $'#if defined(__linux__) && defined(UDP_GRO)\nsetsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);\n#endif'
check passed engine/conn/else_of_ifndef.cpp $'#ifndef __linux__\nint x;\n#else\nint e = eventfd(0, 0);\n#endif'
check passed engine/conn/nested.cpp $'#ifdef __linux__\n#if HAVE_X\nint e = eventfd(0, 0);\n#endif\n#endif'
check passed engine/conn/comments.cpp $'// recvmmsg would batch here\n/* epoll_wait and\n   eventfd are Linux only */\nint x;'
check passed engine/conn/prefix.cpp 'int my_accept4_wrapper();'

# A folder of the layout left without portable code fails the check.
git -C "$repo" rm -q -r -f engine/netmon
if bash "$repo/scripts/portability-check.sh" >"$work/out" 2>&1 || ! grep -q 'engine/netmon' "$work/out"; then
  echo "FAIL: a layout folder without portable code should fail the check"
  failures=$((failures + 1))
fi

((failures == 0)) || { echo "$failures case(s) failed"; exit 1; }
echo "portability check: every case flagged or passed as expected"
