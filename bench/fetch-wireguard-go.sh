#!/usr/bin/env bash
# Fetches the newest wireguard-go that Debian's bookworm-backports carries (the
# release with TUN offloads and UDP GSO/GRO, newer than bookworm's own) for the
# throughput benchmark, and prints the path of its binary. The system's
# packages and lists stay as they are: apt runs with a private configuration
# and cache, the package is only unpacked, and its SHA-256 is checked against
# the signed Packages index. A second run finds the binary in the cache
# (~/.cache/velmo-bench; VELMO_CACHE_DIR moves it) and fetches nothing.
#
#   bench/fetch-wireguard-go.sh [VERSION]   (default: the newest in the index)
set -euo pipefail

fail() { echo "fetch-wireguard-go: $*" >&2; exit 1; }
command -v apt-get >/dev/null || fail "apt-get is missing: the package comes from Debian's archive"

cache=${VELMO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmo-bench}
apt=$cache/apt
mkdir -p "$apt/lists/partial" "$apt/archives/partial"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-backports main" \
  >"$apt/sources.list"
options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt" -o Dir::State::Status=/dev/null
  -o APT::Sandbox::User=root)

version=${1:-}
binary() { echo "$cache/wireguard-go-$version/usr/bin/wireguard-go"; }
if [[ -n $version && -x $(binary) ]]; then binary; exit 0; fi

apt-get "${options[@]}" -qq update >&2 || fail "apt could not read the bookworm-backports index"
# The index entry of the wanted version: its Version, Filename and SHA256.
record=$(apt-cache "${options[@]}" show "wireguard-go${version:+=$version}" 2>/dev/null |
  awk -v RS= 'NR == 1') || true
[[ -n $record ]] || fail "bookworm-backports has no wireguard-go${version:+ $version}"
version=$(awk '/^Version: / {print $2}' <<<"$record")
hash=$(awk '/^SHA256: / {print $2}' <<<"$record")
[[ $hash =~ ^[0-9a-f]{64}$ ]] || fail "no SHA-256 for wireguard-go $version in the index"
if [[ -x $(binary) ]]; then binary; exit 0; fi

staging=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$staging"' EXIT
(cd "$staging" && apt-get "${options[@]}" -qq download "wireguard-go=$version" >&2) ||
  fail "apt could not download wireguard-go $version"
deb=$(echo "$staging"/wireguard-go_*.deb)
[[ -f $deb ]] || fail "apt fetched no package for wireguard-go $version"
[[ $(sha256sum <"$deb" | cut -d' ' -f1) == "$hash" ]] ||
  fail "$(basename "$deb") does not match the SHA-256 in the index"
dpkg-deb -x "$deb" "$staging/root"
[[ -x $staging/root/usr/bin/wireguard-go ]] || fail "the package holds no usr/bin/wireguard-go"
rm -rf "$cache/wireguard-go-$version"
mv "$staging/root" "$cache/wireguard-go-$version"
binary
