#!/usr/bin/env bash
# Builds a static libcrypto for macOS 13.0 and newer from OpenSSL's 3.0 LTS
# source, as Debian's source archive ships it, and prints the folder to give
# CMake as OPENSSL_ROOT_DIR (include/ and lib/libcrypto.a).
#
#   bash scripts/build-openssl.sh                 on a Mac: arm64 and x86_64, joined with lipo
#   bash scripts/build-openssl.sh aarch64-macos   elsewhere: one target, cross-built with Zig's
#   bash scripts/build-openssl.sh x86_64-macos      cc, ar and ranlib (ZIG names the zig binary)
#
# Only libcrypto is built, without shared libraries, tests or algorithms the
# helper never uses, keeping the assembly (ChaCha20-Poly1305 without it is
# several times slower). The source and every build are kept in
# ~/.cache/velmo-macos-check (VELMO_CACHE_DIR moves it), a build keyed by the
# source's version and everything that makes it: a second run only prints
# the folder. A failed build leaves its folder there, log included.
#
# On Linux the source comes through apt with a private configuration holding
# a deb-src entry, so the system's own lists stay as they are; its SHA-256 is
# checked against the signed Sources index. A Mac has no apt: it fetches the
# release named below from Debian's archive and checks it against the SHA-256
# recorded here.
set -euo pipefail
cd "$(dirname "$0")/.."

min_macos=13.0
# Only what libcrypto needs to be linked statically, less the algorithms
# and formats the helper never uses: a fifth fewer units to compile.
config_options=(no-shared no-tests no-module no-dso no-engine no-ui-console
  no-cms no-ts no-ocsp no-ct no-srp no-cmp no-comp
  no-idea no-seed no-camellia no-aria no-cast no-bf no-rc2 no-rc4 no-md4 no-mdc2 no-whirlpool no-rmd160
  no-sm2 no-sm3 no-sm4)
mac_version=3.0.22
mac_sha256=67ebca7e50d17383028045486653492195b83db95f8558709701bb47b5c1ef81
mac_urls=(https://deb.debian.org/debian-security/pool/updates/main/o/openssl
  https://deb.debian.org/debian/pool/main/o/openssl)
debian_suites=("http://deb.debian.org/debian bookworm" "http://deb.debian.org/debian-security bookworm-security")
cache=${VELMO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmo-macos-check}
jobs=${VELMO_JOBS:-2}
# Zig adds debug information by default: a library only linked to be
# checked needs none, and it costs a fifth of the time.
zig_cflags=-g0

fail() {
  echo "build-openssl: $*" >&2
  exit 1
}
log() { echo "build-openssl: $*" >&2; }

# The SHA-256 of standard input, in hex.
sha256() {
  if command -v sha256sum >/dev/null; then sha256sum; else shasum -a 256; fi | cut -d' ' -f1
}

# Sets tarball to a checked copy of the newest orig tarball in Debian's
# sources for the release in use (stable and its security updates).
fetch_with_apt() {
  local apt=$cache/apt
  mkdir -p "$apt/lists/partial" "$apt/archives/partial"
  local suite list=$apt/sources.list
  : >"$list"
  for suite in "${debian_suites[@]}"; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $suite main" >>"$list"
  done
  local options=(-o "Dir::Etc::SourceList=$list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt" -o APT::Sandbox::User=root)
  apt-get "${options[@]}" -qq update >&2 || fail "apt could not read Debian's source index"
  # One line per file: 'URI' name size SHA256:hash
  local line
  line=$(apt-get "${options[@]}" source --print-uris openssl 2>/dev/null | grep "openssl_3\.0\.[0-9]*\.orig\.tar\.gz' ") ||
    fail "Debian's source index names no OpenSSL 3.0 orig tarball"
  local name hash
  name=$(awk '{print $2}' <<<"$line")
  hash=$(awk '{print $4}' <<<"$line")
  hash=${hash#SHA256:}
  [[ $hash =~ ^[0-9a-f]{64}$ ]] || fail "no SHA-256 for $name in Debian's source index"
  tarball=$cache/sources/$name
  [[ -f $tarball && $(sha256 <"$tarball") == "$hash" ]] && return
  log "fetching $name"
  local staging
  staging=$(mktemp -d "$cache/fetch.XXXXXX")
  # apt also asks for the .dsc and the Debian changes, which the archive does
  # not always hold beside the tarball, and then exits non-zero: the tarball's
  # hash decides.
  (cd "$staging" && apt-get "${options[@]}" -q source --download-only openssl >apt.log 2>&1) || true
  [[ -f $staging/$name ]] || { cat "$staging/apt.log" >&2; rm -rf "$staging"; fail "apt fetched no $name"; }
  [[ $(sha256 <"$staging/$name") == "$hash" ]] ||
    { rm -rf "$staging"; fail "$name does not match the SHA-256 in Debian's source index"; }
  mkdir -p "$cache/sources"
  mv "$staging/$name" "$tarball"
  rm -rf "$staging"
}

fetch_pinned() {
  local name=openssl_$mac_version.orig.tar.gz url
  tarball=$cache/sources/$name
  [[ -f $tarball && $(sha256 <"$tarball") == "$mac_sha256" ]] && return
  mkdir -p "$cache/sources"
  for url in "${mac_urls[@]}"; do
    log "fetching $url/$name"
    curl -fsSL -o "$tarball.part" "$url/$name" || continue
    [[ $(sha256 <"$tarball.part") == "$mac_sha256" ]] || { rm -f "$tarball.part"; fail "$name from $url does not match its SHA-256"; }
    mv "$tarball.part" "$tarball"
    return
  done
  rm -f "$tarball.part"
  fail "$name is in none of: ${mac_urls[*]}"
}

# OpenSSL's own darwin64 targets add -arch, which Zig's cc refuses: these are
# the same targets with the CPU named by the compiler's -target instead. Zig
# has no CommonCrypto headers, so the random seed comes from getentropy, as
# on other Unix systems, rather than CCRandomGenerateBytes: both are in
# libSystem.
zig_targets_conf() {
  local arch=$1 perlasm
  case $arch in
    aarch64) perlasm=ios64 ;;
    x86_64) perlasm=macosx ;;
  esac
  cat <<EOF
my %targets = (
    "zig-macos-$arch" => {
        inherit_from     => [ "darwin-common" ],
        CFLAGS           => add("-Wall"),
        lib_cppflags     => add("-DL_ENDIAN -DOPENSSL_NO_APPLE_CRYPTO_RANDOM"),
        bn_ops           => "SIXTY_FOUR_BIT_LONG",
        asm_arch         => "$arch",
        perlasm_scheme   => "$perlasm",
    },
);
EOF
}

# Configures and builds libcrypto in $1 (an unpacked source) and installs
# its headers and library into $2. The rest of the arguments go to Configure.
build_in() {
  local src=$1 prefix=$2
  shift 2
  (cd "$src" && perl Configure "$@" "${config_options[@]}" >configure.log 2>&1) ||
    { cat "$src/configure.log" >&2; fail "Configure failed in $src"; }
  make -C "$src" -j "$jobs" build_generated >"$src/make.log" 2>&1 &&
    make -C "$src" -j "$jobs" libcrypto.a >>"$src/make.log" 2>&1 ||
    { tail -40 "$src/make.log" >&2; fail "building libcrypto failed (log: $src/make.log)"; }
  mkdir -p "$prefix/include" "$prefix/lib"
  # Times kept, so that what was compiled against these headers is not
  # taken to be out of date.
  cp -Rp "$src/include/openssl" "$prefix/include/"
  cp -p "$src/libcrypto.a" "$prefix/lib/"
}

unpack() {
  local into=$1
  mkdir -p "$into"
  tar -xzf "$tarball" -C "$into" --strip-components=1
}

# Builds one Zig target in the folder $2 into $2/out.
build_zig() {
  local target=$1 work=$2 arch=${1%%-*}
  unpack "$work/src"
  zig_targets_conf "$arch" >"$work/zig-macos.conf"
  local tool
  for tool in cc ar ranlib; do
    printf '#!/bin/sh\nexec "%s" %s %s"$@"\n' "$zig" "$tool" \
      "$([[ $tool == cc ]] && echo "-target $arch-macos.$min_macos $zig_cflags ")" >"$work/zig-$tool"
    chmod +x "$work/zig-$tool"
  done
  ZIG_GLOBAL_CACHE_DIR=$work/zig-cache ZIG_LOCAL_CACHE_DIR=$work/zig-cache \
    build_in "$work/src" "$work/out" "zig-macos-$arch" --config="$work/zig-macos.conf" \
    CC="$work/zig-cc" AR="$work/zig-ar" RANLIB="$work/zig-ranlib"
}

# On a Mac: both CPU types with Apple's clang, joined into one library in $1/out.
build_universal() {
  local work=$1 arch
  for arch in arm64 x86_64; do
    unpack "$work/$arch"
    build_in "$work/$arch" "$work/$arch-out" "darwin64-$arch-cc" "-mmacosx-version-min=$min_macos"
  done
  mkdir -p "$work/out/lib"
  # The headers describe either CPU alike: both are LP64 and little-endian.
  cp -Rp "$work/arm64-out/include" "$work/out/"
  lipo -create "$work/arm64-out/lib/libcrypto.a" "$work/x86_64-out/lib/libcrypto.a" \
    -output "$work/out/lib/libcrypto.a"
}

if [[ $(uname -s) == Darwin ]]; then
  (($# == 0)) || fail "on a Mac the build is universal: no targets to name"
  fetch_pinned
  targets=(universal)
  compiler=$(cc --version | head -1)
else
  (($#)) || fail "name the targets: aarch64-macos, x86_64-macos"
  zig=${ZIG:-zig}
  command -v "$zig" >/dev/null || fail "no Zig at $zig (ZIG names it)"
  command -v apt-get >/dev/null || fail "apt-get is missing: the source comes from Debian's archive"
  fetch_with_apt
  targets=("$@")
  compiler="zig $("$zig" version) $zig_cflags"
fi
version=$(basename "$tarball" .orig.tar.gz)
version=${version#openssl_}

for target in "${targets[@]}"; do
  case $target in
    universal | aarch64-macos | x86_64-macos) ;;
    *) fail "unknown target $target (aarch64-macos, x86_64-macos)" ;;
  esac
  recipe=$(
    echo "$version $target $min_macos ${config_options[*]} $compiler"
    [[ $target == universal ]] || zig_targets_conf "${target%%-*}"
  )
  key=$(printf '%s' "$recipe" | sha256 | cut -c1-12)
  prefix=$cache/openssl-$version-$target-$key
  if [[ ! -f $prefix/lib/libcrypto.a ]]; then
    log "building libcrypto $version for $target"
    started=$SECONDS
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/build.XXXXXX")
    if [[ $target == universal ]]; then build_universal "$work"; else build_zig "$target" "$work"; fi
    # Another run may have finished first; its copy is as good as ours.
    [[ -e $prefix ]] || mv "$work/out" "$prefix"
    rm -rf "$work"
    log "built libcrypto $version for $target in $((SECONDS - started)) s"
  fi
  echo "$prefix"
done
