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
# The source is Debian's source package, the newest OpenSSL 3.5 that trixie
# and its security updates list at build time, taken the same way on Linux
# and on a Mac, through one chain of checks: each suite's InRelease index is
# verified with gpgv against Debian's trixie signing keys kept beside this
# script (debian-trixie-keyring.gpg, the keys named in trusted_keys), and
# refused when it has expired or names another suite; the source index it
# names is checked against its SHA-256, the .dsc against the source index's,
# and the original tarball and Debian's changes against the .dsc's. The index
# may name a release whose files are not published yet: then the next newest
# is taken. What was built from is written beside the library
# (libcrypto-source.txt): the version, where it was listed, and the SHA-256
# of every source file and of the library.
#
#   bash scripts/build-openssl.sh --newest        only prints the version a build would take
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
  no-sm2 no-sm3 no-sm4 no-ec2m no-ml-dsa no-ml-kem no-slh-dsa
  # The helper runs as root: no openssl.cnf (nor the file OPENSSL_CONF
  # names) is read when the library loads.
  no-autoload-config)
# OpenSSL's long-term release that Debian's trixie carries.
lts_series=3.5
# Debian's archives and the suite read from each.
debian_archives=("https://deb.debian.org/debian trixie" "https://deb.debian.org/debian-security trixie-security")
keyring=$PWD/scripts/debian-trixie-keyring.gpg
# The primary keys that sign trixie's indexes, as debian-archive-keyring
# 2023.3+deb12u2 ships them: the archive's, the security archive's and the
# stable release's (13/trixie). A signature from any other key is refused,
# whatever the keyring file holds.
trusted_keys=(04B54C3CDCA79751B16BC6B5225629DF75B188BD 5E04A1E3223A19A20706E20F9904613D4CCE68C6
  41587F7DB8C774BCCF131416762F67A0B2C39DE4)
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

# Fetches the URL $1 into the file $2, or fails without leaving it.
download() {
  curl -fsSL --retry 3 --connect-timeout 30 -o "$2.part" "$1" && mv "$2.part" "$2" || { rm -f "$2.part"; return 1; }
}

# Prints the signed text of suite $2's InRelease from the archive $1 once its
# signature is checked (a good one from a trusted key, no bad one), it
# names that suite and it has not expired.
verified_release() {
  local archive=$1 suite=$2 index=$cache/index
  mkdir -p "$index/gnupg"
  chmod 700 "$index/gnupg"
  download "$archive/dists/$suite/InRelease" "$index/$suite-InRelease" ||
    fail "could not fetch $archive/dists/$suite/InRelease"
  local status signer
  rm -f "$index/$suite-Release"
  status=$(gpgv --homedir "$index/gnupg" --keyring "$keyring" --status-fd 1 \
    --output "$index/$suite-Release" "$index/$suite-InRelease" 2>/dev/null) || true
  grep -q '^\[GNUPG:\] BADSIG' <<<"$status" && fail "$suite's InRelease has a bad signature"
  signer=$(awk '$2 == "VALIDSIG" { print $NF }' <<<"$status" | grep -Fxf <(printf '%s\n' "${trusted_keys[@]}") | head -1) ||
    fail "$suite's InRelease is not signed by Debian's trixie keys"
  local release=$index/$suite-Release until
  [[ $(awk '$1 == "Codename:" { print $2 }' "$release") == "$suite" ]] || fail "$archive's index for $suite names another suite"
  until=$(sed -n 's/^Valid-Until: //p' "$release")
  if [[ -n $until ]] && ! perl -MTime::Local -e '
      my %month = (Jan => 0, Feb => 1, Mar => 2, Apr => 3, May => 4, Jun => 5,
                   Jul => 6, Aug => 7, Sep => 8, Oct => 9, Nov => 10, Dec => 11);
      $ARGV[0] =~ /(\d+) (\w{3}) (\d{4}) (\d+):(\d+):(\d+)/ && exists $month{$2} or exit 2;
      exit(timegm($6, $5, $4, $1, $month{$2}, $3) > time ? 0 : 1)' "$until"; then
    fail "$suite's InRelease expired on $until"
  fi
  log "$suite: index of $(sed -n 's/^Date: //p' "$release") signed by $signer"
  echo "$release"
}

# Prints the path of suite $2's source index (main, xz), fetched from the
# archive $1 by its SHA-256 in the verified release text $3 and checked.
source_index() {
  local archive=$1 suite=$2 release=$3 hash path url
  hash=$(awk '/^SHA256:/ { listing = 1; next } listing && /^ / { if ($3 == "main/source/Sources.xz") print $1; next }
    { listing = 0 }' "$release")
  [[ $hash =~ ^[0-9a-f]{64}$ ]] || fail "$suite's InRelease lists no main/source/Sources.xz"
  path=$cache/index/Sources-$hash.xz
  [[ -f $path && $(sha256 <"$path") == "$hash" ]] && { echo "$path"; return; }
  # By hash, the file cannot change between reading the index and it.
  url=$archive/dists/$suite/main/source/Sources.xz
  grep -qx 'Acquire-By-Hash: yes' "$release" && url=$archive/dists/$suite/main/source/by-hash/SHA256/$hash
  download "$url" "$path" || fail "could not fetch $url"
  [[ $(sha256 <"$path") == "$hash" ]] || { rm -f "$path"; fail "$url does not match the SHA-256 in $suite's InRelease"; }
  echo "$path"
}

# Prints "version archive suite directory sha256 name" for each OpenSSL
# $lts_series source package in the source index $3 of suite $2 of archive
# $1; the hash and name are those of its .dsc.
openssl_packages() {
  xz -dc "$3" | awk -v archive="$1" -v suite="$2" -v series="$lts_series." '
    function flush() {
      if (package == "openssl" && index(version, series) == 1 && dsc != "")
        print version, archive, suite, directory, dsc
      package = version = directory = dsc = ""; listing = 0
    }
    /^$/ { flush(); next }
    /^Package:/ { package = $2 }
    /^Version:/ { version = $2 }
    /^Directory:/ { directory = $2 }
    /^[^ ]/ { listing = ($1 == "Checksums-Sha256:"); next }
    listing && $3 ~ /\.dsc$/ { dsc = $1 " " $3 }
    END { flush() }'
}

# Sets package to the folder holding the newest OpenSSL $lts_series source
# package that trixie and its security updates list and the archive serves,
# dsc to its .dsc, and source_listing to where it was listed.
fetch_newest() {
  local entry archive suite release sources line current="" candidates=()
  for entry in "${debian_archives[@]}"; do
    read -r archive suite <<<"$entry"
    release=$(verified_release "$archive" "$suite")
    sources=$(source_index "$archive" "$suite" "$release")
    current+=$sources$'\n'
    # A Mac's bash 3.2 has no mapfile.
    while IFS= read -r line; do candidates+=("$line"); done < <(openssl_packages "$archive" "$suite" "$sources")
  done
  # Indexes the suites have replaced.
  local kept
  for kept in "$cache"/index/Sources-*.xz; do
    grep -qF "$kept" <<<"$current" || rm -f "$kept"
  done
  ((${#candidates[@]})) || fail "Debian's trixie indexes name no OpenSSL $lts_series"
  local directory hash name file staging missing
  while read -r version archive suite directory hash name; do
    package=$cache/sources/openssl_$version
    dsc=$package/$name
    source_listing="$suite ($archive/$directory)"
    # Kept from an earlier run, each file checked again.
    [[ -f $dsc && $(sha256 <"$dsc") == "$hash" ]] && (check_against_dsc "$package" "$dsc") 2>/dev/null && return
    log "fetching openssl $version from $archive"
    mkdir -p "$cache/sources"
    staging=$(mktemp -d "$cache/fetch.XXXXXX")
    if ! download "$archive/$directory/$name" "$staging/$name"; then
      log "openssl $version is listed but its .dsc is not served"
      rm -rf "$staging"
      continue
    fi
    [[ $(sha256 <"$staging/$name") == "$hash" ]] ||
      { rm -rf "$staging"; fail "$name does not match the SHA-256 in $suite's source index"; }
    missing=""
    while read -r _ file; do
      download "$archive/$directory/$file" "$staging/$file" || { missing=$file; break; }
    done < <(dsc_files "$staging/$name")
    if [[ -n $missing ]]; then
      log "openssl $version is listed but $missing is not served"
      rm -rf "$staging"
      continue
    fi
    (check_against_dsc "$staging" "$staging/$name") || { rm -rf "$staging"; exit 1; }
    rm -rf "$package"
    mv "$staging" "$package"
    return
  done < <(printf '%s\n' "${candidates[@]}" | perl scripts/debian-versions-newest-first.pl)
  fail "the archive serves none of the OpenSSL versions it lists: $(printf '%s\n' "${candidates[@]}" |
    perl scripts/debian-versions-newest-first.pl | cut -d' ' -f1 | paste -sd ' ' -)"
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

# Fails unless the library installed in $1 was configured as this script
# asks: a Configure that ignored an option would otherwise pass unseen.
check_built() {
  grep -Eq '^# *define OPENSSL_NO_AUTOLOAD_CONFIG' "$1/include/openssl/configuration.h" ||
    fail "the library in $1 would read openssl.cnf when it loads (no-autoload-config is not in effect)"
}

# What the library in $1 was built from: the version, where it was listed,
# and the SHA-256 of each source file and of the library.
source_record() {
  local hash name
  echo "openssl $version"
  echo "listed in $source_listing"
  echo "configured with ${config_options[*]}"
  echo "sha256 of the source package:"
  echo "  $(sha256 <"$dsc")  ${dsc##*/}"
  while read -r hash name; do
    case $name in *.orig.tar.gz | *.debian.tar.xz) echo "  $hash  $name" ;; esac
  done < <(dsc_files "$dsc")
  echo "sha256 of the library:"
  echo "  $(sha256 <"$1/lib/libcrypto.a")  lib/libcrypto.a"
}

for tool in curl gpgv xz perl; do
  command -v "$tool" >/dev/null || fail "$tool is missing: the source comes from Debian's archive, checked"
done
if [[ ${1:-} == --newest ]]; then
  (($# == 1)) || fail "--newest takes no targets"
  fetch_newest
  check_against_dsc "$package" "$dsc"
  echo "$version"
  exit 0
fi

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
  compiler=$(cc --version | head -1)
else
  zig=${ZIG:-zig}
  command -v "$zig" >/dev/null || fail "no Zig at $zig (ZIG names it)"
  command -v llvm-nm >/dev/null && command -v llvm-objcopy >/dev/null ||
    fail "llvm-nm or llvm-objcopy is missing: run scripts/install-deps.sh"
  compiler="zig $("$zig" version) $zig_cflags"
fi
fetch_newest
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
    check_built "$work/out"
    printf 'openssl %s\n%s\n' "$version" "$patches" >"$work/out/debian-patches.txt"
    source_record "$work/out" >"$work/out/libcrypto-source.txt"
    # Another run may have finished first; its copy is as good as ours.
    [[ -e $prefix ]] || mv "$work/out" "$prefix"
    rm -rf "$work"
    log "built libcrypto $version for $target in $((SECONDS - started)) s"
  fi
  echo "$prefix"
done
