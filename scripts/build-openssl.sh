#!/usr/bin/env bash
# Builds a static libcrypto for macOS 13.0 and newer from OpenSSL's 3.5 LTS
# source as Debian 13 (trixie) ships it, Debian's fixes applied, and prints
# the folder to give CMake as OPENSSL_ROOT_DIR (include/ and lib/libcrypto.a).
#
#   bash scripts/build-openssl.sh                 on a Mac: arm64 and x86_64, joined with lipo
#   bash scripts/build-openssl.sh aarch64-macos   elsewhere: one target, cross-built with Zig's
#   bash scripts/build-openssl.sh x86_64-macos      cc, ar and ranlib (ZIG names the zig binary)
#
# Only libcrypto is built, without shared libraries, tests or algorithms the
# helper never uses, keeping the assembly (ChaCha20-Poly1305 without it is
# several times slower). The source and every build are kept in
# ~/.cache/velmo-macos-check (VELMO_CACHE_DIR moves it), a build keyed by the
# source's Debian version, the patches applied and everything else that makes
# it: a second run only prints the folder. A failed build leaves its folder
# there, log included.
#
# The source is Debian's source package: the original tarball, Debian's
# changes (debian.tar.xz) and the .dsc that names both with their SHA-256.
# On Linux it comes through apt with a private configuration holding deb-src
# entries for trixie, so the system's own lists stay as they are: apt names
# every version trixie and its security updates list, and the newest whose
# files the archive serves is taken (the index may name a release before its
# files are published). Its .dsc is checked against the SHA-256 in the signed
# Sources index. A Mac has no apt: it fetches the release pinned below and
# checks the SHA-256s recorded here. Either way each file is then checked
# against the .dsc.
#
# Of Debian's patch series (debian/patches/series), in its order, those are
# applied that change the sources libcrypto is compiled from (crypto/,
# providers/, include/); the others change only libssl, the tests, the
# documentation, the tools or the build of Debian's own packages, and are
# skipped. Each build lists both in debian-patches.txt beside its library.
set -euo pipefail
cd "$(dirname "$0")/.."

min_macos=13.0
# Only what libcrypto needs to be linked statically, less the algorithms
# and formats the helper never uses: fewer units to compile.
config_options=(no-shared no-tests no-module no-dso no-engine no-ui-console no-apps no-docs
  no-cms no-ts no-ocsp no-http no-ct no-srp no-cmp no-comp
  no-idea no-seed no-camellia no-aria no-cast no-bf no-rc2 no-rc4 no-md4 no-mdc2 no-whirlpool no-rmd160
  no-sm2 no-sm3 no-sm4 no-ec2m no-ml-dsa no-ml-kem no-slh-dsa)
# OpenSSL's long-term release that Debian's trixie carries.
lts_series=3.5
debian_sources=("http://deb.debian.org/debian trixie" "http://deb.debian.org/debian-security trixie-security")
mac_version=3.5.7-1~deb13u2
# SHA-256 and name of each file of the pinned source package.
mac_files=(
  "25904642004d30c5c3da4642a72a7d09f8d9eb6e5ce62dab53c0371114faf8f2 openssl_3.5.7-1~deb13u2.dsc"
  "a8c0d28a529ca480f9f36cf5792e2cd21984552a3c8e4aa11a24aa31aeac98e8 openssl_3.5.7.orig.tar.gz"
  "593a47654ead460a3b609503733f80bef552ff0802799d3b47784faacc50809f openssl_3.5.7-1~deb13u2.debian.tar.xz"
)
mac_urls=(https://deb.debian.org/debian/pool/main/o/openssl
  https://deb.debian.org/debian-security/pool/updates/main/o/openssl)
# Where the sources libcrypto is compiled from live: a Debian patch that
# changes none of them is not applied.
libcrypto_sources='^(crypto|providers|include)/'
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

# "sha256 name" for each file the .dsc $1 lists.
dsc_files() {
  awk '/^Checksums-Sha256:/ { listing = 1; next } listing && /^ / { print $1, $3; next } { listing = 0 }' "$1"
}

# Checks that the folder $1 holds the original tarball and Debian's changes
# that the .dsc $2 names, each with the SHA-256 it gives; sets orig and
# debian_changes to their paths. Fails with the reason when not.
check_against_dsc() {
  local folder=$1 dsc=$2 hash name
  orig="" debian_changes=""
  while read -r hash name; do
    case $name in
      *.orig.tar.gz) orig=$folder/$name ;;
      *.debian.tar.xz) debian_changes=$folder/$name ;;
      *) continue ;;
    esac
    [[ -f $folder/$name ]] || fail "$folder has no $name"
    [[ $(sha256 <"$folder/$name") == "$hash" ]] || fail "$name does not match the SHA-256 in ${dsc##*/}"
  done < <(dsc_files "$dsc")
  [[ -n $orig && -n $debian_changes ]] || fail "${dsc##*/} names no orig.tar.gz and debian.tar.xz"
}

# Sets package to the folder holding the newest OpenSSL $lts_series source
# package trixie lists whose files the archive serves, and dsc to its .dsc,
# checked against Debian's signed Sources index.
fetch_with_apt() {
  local apt=$cache/apt
  mkdir -p "$apt/lists/partial" "$apt/archives/partial"
  local entry list=$apt/sources.list
  : >"$list"
  for entry in "${debian_sources[@]}"; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $entry main" >>"$list"
  done
  local options=(-o "Dir::Etc::SourceList=$list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt" -o APT::Sandbox::User=root)
  apt-get "${options[@]}" -qq update >&2 || fail "apt could not read Debian's source index"
  local versions=() version
  mapfile -t versions < <(apt-cache "${options[@]}" showsrc openssl 2>/dev/null |
    awk -v series="$lts_series." '$1 == "Version:" && index($2, series) == 1 { print $2 }' | sort -u)
  ((${#versions[@]})) || fail "Debian's source index names no OpenSSL $lts_series"
  # Newest first, in Debian's order of versions.
  local i j
  for ((i = 1; i < ${#versions[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      dpkg --compare-versions "${versions[j]}" gt "${versions[j - 1]}" || break
      version=${versions[j]} versions[j]=${versions[j - 1]} versions[j - 1]=$version
    done
  done
  for version in "${versions[@]}"; do
    # One line per file: 'URI' name size SHA256:hash
    local line name hash
    line=$(apt-get "${options[@]}" source --print-uris "openssl=$version" 2>/dev/null | grep "\.dsc' ") ||
      fail "Debian's source index names no .dsc for openssl $version"
    name=$(awk '{print $2}' <<<"$line")
    hash=$(awk '{print $4}' <<<"$line")
    hash=${hash#SHA256:}
    [[ $hash =~ ^[0-9a-f]{64}$ ]] || fail "no SHA-256 for $name in Debian's source index"
    package=$cache/sources/openssl_$version
    dsc=$package/$name
    [[ -f $package/$name && $(sha256 <"$package/$name") == "$hash" ]] && return
    log "fetching openssl $version"
    local staging
    mkdir -p "$cache/sources"
    staging=$(mktemp -d "$cache/fetch.XXXXXX")
    if ! (cd "$staging" && apt-get "${options[@]}" -q source --download-only "openssl=$version" >apt.log 2>&1); then
      log "openssl $version is listed but not served: $(grep -m1 -o 'Failed to fetch.*' "$staging/apt.log" || tail -1 "$staging/apt.log")"
      rm -rf "$staging"
      continue
    fi
    [[ $(sha256 <"$staging/$name") == "$hash" ]] ||
      { rm -rf "$staging"; fail "$name does not match the SHA-256 in Debian's source index"; }
    rm -f "$staging/apt.log"
    rm -rf "$package"
    mv "$staging" "$package"
    return
  done
  fail "the archive serves none of the OpenSSL versions it lists: ${versions[*]}"
}

# Sets package to the folder holding the source package pinned above, each
# file checked against the SHA-256 recorded here.
fetch_pinned() {
  package=$cache/sources/openssl_$mac_version
  mkdir -p "$package"
  local pinned hash name url
  for pinned in "${mac_files[@]}"; do
    read -r hash name <<<"$pinned"
    [[ -f $package/$name && $(sha256 <"$package/$name") == "$hash" ]] && continue
    for url in "${mac_urls[@]}"; do
      log "fetching $url/$name"
      curl -fsSL -o "$package/$name.part" "$url/$name" || continue
      [[ $(sha256 <"$package/$name.part") == "$hash" ]] ||
        { rm -f "$package/$name.part"; fail "$name from $url does not match its SHA-256"; }
      mv "$package/$name.part" "$package/$name"
      break
    done
    rm -f "$package/$name.part"
    [[ -f $package/$name ]] || fail "$name is in none of: ${mac_urls[*]}"
  done
}

# Reads Debian's patch series from the folder $1 (Debian's changes, unpacked)
# and prints "apply <patch>" or "skip <patch>: <the files it changes>" for
# each, in the series' order.
select_patches() {
  local debian=$1 patch changed
  while read -r patch _; do
    [[ -z $patch || $patch == \#* ]] && continue
    [[ -f $debian/patches/$patch ]] || fail "Debian's series names $patch, which it does not ship"
    changed=$(sed -n 's|^+++ b/||p' "$debian/patches/$patch" | cut -f1 | sort -u)
    if grep -Eq "$libcrypto_sources" <<<"$changed"; then
      echo "apply $patch"
    else
      echo "skip $patch: $(paste -sd ' ' - <<<"$changed")"
    fi
  done <"$debian/patches/series"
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

# Unpacks the original tarball into $1 and applies the patches
# select_patches chose, in the series' order.
unpack() {
  local into=$1 action patch
  mkdir -p "$into"
  tar -xzf "$orig" -C "$into" --strip-components=1
  while read -r action patch; do
    [[ $action == apply ]] || continue
    patch -d "$into" -p1 -s -N -t -i "$package/debian/patches/$patch" >>"$into/patches.log" 2>&1 ||
      { cat "$into/patches.log" >&2; fail "Debian's $patch does not apply to $version"; }
  done <<<"$patches"
}

# Zig 0.11's Mach-O linker stops at an absolute symbol ("unhandled symbol
# type: absolute"). OpenSSL's assembly leaves local ones in a few objects:
# assembler constants that no relocation refers to (the SVE ChaCha20's
# "mixin", code no Mac runs). Those objects of the library $1 lose their
# local symbols, in the folder $2: llvm-objcopy cannot strip a single local
# symbol from a Mach-O object, and Zig's linker needs the local symbols of
# the others.
drop_absolute_symbols() {
  local library=$1 work=$2 member members
  mapfile -t members < <(llvm-nm -A "$library" 2>/dev/null |
    awk '$3 == "a" { sub(/:$/, "", $1); sub(/.*:/, "", $1); print $1 }' | sort -u)
  for member in "${members[@]}"; do
    (cd "$work" && "$zig" ar x "$library" "$member" && llvm-objcopy --discard-all "$member" &&
      "$zig" ar r "$library" "$member") || fail "could not drop the absolute symbols of $member"
  done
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
  ZIG_GLOBAL_CACHE_DIR=$work/zig-cache ZIG_LOCAL_CACHE_DIR=$work/zig-cache \
    drop_absolute_symbols "$work/out/lib/libcrypto.a" "$work"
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
  targets=(universal)
else
  (($#)) || fail "name the targets: aarch64-macos, x86_64-macos"
  targets=("$@")
fi
for target in "${targets[@]}"; do
  case $target in
    universal | aarch64-macos | x86_64-macos) ;;
    *) fail "unknown target $target (aarch64-macos, x86_64-macos)" ;;
  esac
done

if [[ $(uname -s) == Darwin ]]; then
  fetch_pinned
  dsc=$package/openssl_$mac_version.dsc
  compiler=$(cc --version | head -1)
else
  zig=${ZIG:-zig}
  command -v "$zig" >/dev/null || fail "no Zig at $zig (ZIG names it)"
  command -v apt-get >/dev/null || fail "apt-get is missing: the source comes from Debian's archive"
  command -v llvm-nm >/dev/null && command -v llvm-objcopy >/dev/null ||
    fail "llvm-nm or llvm-objcopy is missing: run scripts/install-deps.sh"
  fetch_with_apt
  compiler="zig $("$zig" version) $zig_cflags"
fi
check_against_dsc "$package" "$dsc"
version=${dsc##*/openssl_}
version=${version%.dsc}
rm -rf "$package/debian"
tar -xJf "$debian_changes" -C "$package" debian/patches
patches=$(select_patches "$package/debian")

for target in "${targets[@]}"; do
  recipe=$(
    echo "$version $target $min_macos ${config_options[*]} $compiler"
    echo "$patches"
    [[ $target == universal ]] || { zig_targets_conf "${target%%-*}"; declare -f drop_absolute_symbols; }
  )
  key=$(printf '%s' "$recipe" | sha256 | cut -c1-12)
  prefix=$cache/openssl-$version-$target-$key
  if [[ ! -f $prefix/lib/libcrypto.a ]]; then
    log "building libcrypto $version for $target"
    log "Debian's patches: $(grep -c '^apply' <<<"$patches") applied, $(grep -c '^skip' <<<"$patches") skipped (see debian-patches.txt)"
    started=$SECONDS
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/build.XXXXXX")
    if [[ $target == universal ]]; then build_universal "$work"; else build_zig "$target" "$work"; fi
    printf 'openssl %s\n%s\n' "$version" "$patches" >"$work/out/debian-patches.txt"
    # Another run may have finished first; its copy is as good as ours.
    [[ -e $prefix ]] || mv "$work/out" "$prefix"
    rm -rf "$work"
    log "built libcrypto $version for $target in $((SECONDS - started)) s"
  fi
  echo "$prefix"
done
