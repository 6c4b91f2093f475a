#!/usr/bin/env bash
# scripts/macos-check-executable.sh against small Mach-O files
# (tests/fixtures/macho): each fault it exists to catch is refused with its
# reason, and a good executable passes.
# Usage: macos_check_executable_test.sh [BUILD_DIR]   (llvm-objdump, llvm-nm)
set -euo pipefail
cd "$(dirname "$0")/../.."
fixtures=tests/fixtures/macho
failures=0

# fixture  cpu  minos  expected: "pass" or a part of the refusal
cases=(
  "arm64          ARM64   13.0  pass"
  "x86_64         X86_64  13.0  pass"
  "x86_64         ARM64   13.0  a Mach-O executable for ARM64 expected, found: X86_64 EXECUTE"
  "arm64          X86_64  13.0  a Mach-O executable for X86_64 expected, found: ARM64 EXECUTE"
  "README.md      ARM64   13.0  found: not Mach-O"
  "arm64-macos11  ARM64   13.0  runs on macOS 11.0 and newer, not 13.0"
  "arm64-libfoo   ARM64   13.0  loads more than libSystem: fx/libfoo.dylib"
)
for case in "${cases[@]}"; do
  read -r fixture cpu minos expected <<<"$case"
  if output=$(bash scripts/macos-check-executable.sh "$fixtures/$fixture" "$cpu" "$minos" 2>&1); then
    got=pass
  else
    got=$output
  fi
  if [[ $expected == pass && $got != pass ]] || [[ $expected != pass && $got != *"$expected"* ]]; then
    echo "FAIL $fixture as $cpu, macOS $minos: expected '$expected', got '$got'"
    failures=$((failures + 1))
  fi
done
echo "$((${#cases[@]} - failures)) passed, $failures failed"
((failures == 0))
