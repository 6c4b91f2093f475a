#!/usr/bin/env bash
# scripts/debian-versions-newest-first.pl, which picks the newest OpenSSL a
# Mac builds from, must order Debian versions as dpkg does: every pair of a
# table of versions (epochs, revisions, "~" before the end, letters before
# other characters, numbers by value) is in dpkg's order once sorted.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
command -v dpkg >/dev/null || { echo "dpkg is missing: nothing to compare with"; exit 1; }

versions=(
  3.5.10-1~deb13u1 3.5.10-1 3.5.10-1+b1 3.5.10-1~ 3.5.10-1~~ 3.5.10~rc1-1 3.5.10a-1 3.5.9-1~deb13u1
  3.5.7-1~deb13u2 3.5.7-1~deb13u1 3.5.7-1 3.5.1-10 3.5.11-0 3.5.11-a 3.5.11-+ 3.5.11-. 1:3.0 0:3.5.12
  3.5.100-1 3.5.99-1 2.0 2.0.0 2.0a 2.0+ 2.0~b 2.0~~a 1.0-1 1.0-01.1
)
mapfile -t sorted < <(printf '%s\n' "${versions[@]}" | perl "$source_dir/scripts/debian-versions-newest-first.pl")
((${#sorted[@]} == ${#versions[@]})) || { echo "FAIL: the script returned ${#sorted[@]} of ${#versions[@]} lines"; exit 1; }
failures=0
for ((i = 0; i < ${#sorted[@]}; i++)); do
  for ((j = i + 1; j < ${#sorted[@]}; j++)); do
    dpkg --compare-versions "${sorted[i]}" ge "${sorted[j]}" && continue
    echo "FAIL: the script puts ${sorted[i]} before ${sorted[j]}, but dpkg takes ${sorted[j]} as newer"
    failures=$((failures + 1))
  done
done
((failures == 0)) || { echo "$failures pair(s) ordered unlike dpkg"; exit 1; }
echo "debian version order: ${#versions[@]} versions, every pair as dpkg orders it"
