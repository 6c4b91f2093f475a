#!/usr/bin/env bash
# Keeps every include pointing down a layer or within its own folder. From
# the ground up:
#   common/           error values, under everything
#   engine/base/      the engine's basic helpers
#   engine/<edge>/    the engine's OS edges (tun/, conn/, netmon/, uapi/):
#                     basic helpers only, never another edge or the core
#   engine/*          the engine's core, the one place that joins the edges
#   http/             the HTTP/1.1 server, beside the engine
#   adapters/         the helper's thin layers over the engine and libraries
#   src/              the helper, which reaches the engine through adapters/
# tools/ run the engine alone. Tests, fuzzers and benchmarks may include
# anything; nothing includes them. Prints each include that runs the wrong
# way and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# The folders a source file in folder $1 may include from.
allowed() {
  case $1 in
    common) echo "common/" ;;
    engine/base) echo "engine/base/ common/" ;;
    engine/*) echo "$1/ engine/base/ common/" ;;
    engine) echo "engine/ common/" ;;
    http) echo "http/ common/" ;;
    adapters) echo "adapters/ engine/ http/ common/" ;;
    src) echo "src/ adapters/ http/ common/" ;;
    tools) echo "engine/ common/" ;;
    *) echo "unknown" ;;
  esac
}

status=0
while IFS= read -r file; do
  folder=${file%/*}
  read -ra prefixes <<<"$(allowed "$folder")"
  if [[ ${prefixes[0]} == unknown ]]; then
    echo "$file: a folder without a layer; add it to $0"
    status=1
    continue
  fi
  while IFS=: read -r line target; do
    ok=0
    for prefix in "${prefixes[@]}"; do
      [[ $target == "$prefix"* ]] && ok=1
    done
    if ((!ok)); then
      echo "$file:$line: includes $target, outside its layer (it may include ${prefixes[*]})"
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1:\2/')
done < <(find common engine http adapters src tools -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) | sort)

if ((status)); then
  echo "layers: an include runs up a layer or across the engine's edges (see scripts/check-layers.sh)"
fi
exit $status
