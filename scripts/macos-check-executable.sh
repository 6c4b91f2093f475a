#!/usr/bin/env bash
# Checks that a file is a Mach-O executable a supported Mac runs: for the
# CPU type named (ARM64 or X86_64), with the oldest macOS it runs on in
# LC_BUILD_VERSION equal to the one named, loading no library but libSystem
# and importing every symbol from it. Reads the file with LLVM's tools.
#
#   bash scripts/macos-check-executable.sh <file> <ARM64|X86_64> <13.0>
set -euo pipefail
file=${1:?usage: macos-check-executable.sh FILE CPU MINOS} cpu=${2:?CPU} min_macos=${3:?MINOS}
name=$(basename "$file")

fail() {
  echo "macos-check-executable: $name: $*" >&2
  exit 1
}

header=$(llvm-objdump --macho --private-header "$file" 2>/dev/null | awk '$1 ~ /^MH_MAGIC/ {print $2, $5}')
[[ $header == "$cpu EXECUTE" ]] || fail "a Mach-O executable for $cpu expected, found: ${header:-not Mach-O}"
minos=$(llvm-objdump --macho --private-headers "$file" |
  awk '$2 == "LC_BUILD_VERSION" {found = 1} found && $1 == "minos" {print $2; exit}')
[[ $minos == "$min_macos" ]] || fail "runs on macOS ${minos:-?} and newer, not $min_macos"
dylibs=$(llvm-objdump --macho --dylibs-used "$file" | tail -n +2 | awk '{print $1}')
[[ $dylibs == /usr/lib/libSystem.B.dylib ]] || fail "loads more than libSystem: $(echo $dylibs)"
foreign=$(llvm-nm -m --undefined-only "$file" | grep -v '(from libSystem)$' || true)
[[ -z $foreign ]] || fail "imports symbols from outside libSystem: $foreign"
