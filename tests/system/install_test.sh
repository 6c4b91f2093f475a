#!/usr/bin/env bash
# install and uninstall, run for real inside throw-away roots (chroot) that
# hold the built helper, its libraries, a busybox shell and stand-ins for
# /bin/launchctl and /usr/bin/xattr that record their calls. Outside a root
# the helper is only run where it cannot write (a read-only view of /).
# Usage: install_test.sh <build-dir>. Needs root.
set -euo pipefail

build=$(cd "$1" && pwd)
helper="$build/velmo-network-helper"
work=$(mktemp -d /tmp/velmo-install-test.XXXXXX)
tmpfs_mount=""
trap '[ -z "$tmpfs_mount" ] || umount "$tmpfs_mount"; rm -rf --one-file-system "$work"' EXIT
chmod 755 "$work"
umask 022

helper_path=/Library/PrivilegedHelperTools/com.tarnwick.network.helper
plist_path=/Library/LaunchDaemons/com.tarnwick.network.helper.plist
support_dir="/Library/Application Support/Velmo Network"
token_path="$support_dir/helper-token"
log_rules_path=/etc/newsyslog.d/velmo-network-helper.conf
bad_user="--user must be the numeric uid of the app's user"

nl=$'\n'
failures=0
roots=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() {  # actual expected what
  [ "$1" == "$2" ] || fail "$3: got [$1], want [$2]"
}

# A fresh root in $root; the stand-ins log "<program> <args>" to /record/calls
# (launchctl print to /record/prints), launchctl also which installed files it
# saw at bootout and bootstrap, on lines of their own that begin with two
# spaces. launchctl keeps the job's state as launchd would: while the job is
# loaded, /record/loaded holds the MD5 sum of the program it runs and the
# token it read; a bootout of nothing fails as on a fresh Mac; while
# /record/listed exists (for 3 seconds after a bootout when /record/linger
# exists) print still lists the job and a bootstrap fails with 37. When
# /record/refuse-after-bootout exists, a bootout tears the job down for 2
# seconds, and a bootstrap meanwhile fails with the status that file holds (5
# or 37), as launchd does for some seconds after a bootout. While
# /record/disabled exists the label is disabled and a bootstrap fails with
# 119; enable clears it unless /record/stays-disabled exists (a profile
# holding it off). Its bootstrap fails (status 5, with output on both streams)
# while /record/fail-bootstrap exists, or once when /record/fail-bootstrap-once
# does (with 37 once when /record/fail-bootstrap-once-37 does), or for any
# program but the one whose MD5 sum /record/only-program holds (a new build
# the system will not let run). A bootout removes the log rules' staged file
# when /record/lose-staged exists, so that their rename fails after it. A
# bootout moves /record/impostor to the path of the running program when it
# exists, or writes its bytes into that file when /record/impostor-in-place
# exists too.
new_root() {
  root="$work/root$((++roots))"
  # /Library/LaunchDaemons stands on every macOS system; install does not make it.
  mkdir -p "$root"/{bin,usr/bin,usr/local/bin,dev,proc,record,var/log,Library/LaunchDaemons,etc/newsyslog.d}
  chmod 777 "$root/record"
  cp "$helper" "$root/usr/local/bin/velmo-network-helper"
  for lib in $(ldd "$helper" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
  cp /bin/busybox "$root/bin/busybox"
  ln -s busybox "$root/bin/sh"
  mknod -m 666 "$root/dev/null" c 1 3
  cat >"$root/bin/launchctl" <<EOF
#!/bin/sh
bb=/bin/busybox
if [ "\$1" = print ]; then
  echo "launchctl \$*" >>/record/prints
  if [ -e /record/loaded ] || [ -e /record/listed ]; then exit 0; fi
  echo "Could not find service \"com.tarnwick.network.helper\" in domain for system" >&2
  exit 113
fi
echo "launchctl \$*" >>/record/calls
if [ "\$1" = enable ]; then
  [ -e /record/stays-disabled ] || \$bb rm -f /record/disabled
  exit 0
fi
seen=""
for f in "$helper_path" "$token_path" "$plist_path" "$log_rules_path"; do [ -e "\$f" ] && seen="\$seen \${f##*/}"; done
echo "  saw:\$seen" >>/record/calls
[ -e "$token_path" ] && \$bb cat "$token_path" >>/record/tokens-seen
echo "launchctl says this on stdout"
if [ "\$1" = bootout ]; then
  if [ -e /record/impostor-in-place ]; then
    \$bb cat /record/impostor >/usr/local/bin/velmo-network-helper 2>/dev/null
  elif [ -e /record/impostor ]; then
    \$bb mv /record/impostor /usr/local/bin/velmo-network-helper
  fi
  [ -e /record/lose-staged ] && \$bb rm -f "$log_rules_path.new"
  if [ ! -e /record/loaded ]; then
    echo "Boot-out failed: 3: No such process" >&2
    \$bb touch /record/bootout-failed
    exit 3
  fi
  \$bb rm /record/loaded
  if [ -e /record/linger ]; then
    \$bb touch /record/listed
    (\$bb sleep 3; \$bb rm -f /record/listed) </dev/null >/dev/null 2>&1 &
  fi
  if [ -e /record/refuse-after-bootout ]; then
    \$bb touch /record/tearing-down
    (\$bb sleep 2; \$bb rm -f /record/tearing-down) </dev/null >/dev/null 2>&1 &
  fi
  exit 0
fi
if [ "\$1" = bootstrap ]; then
  if [ -e /record/tearing-down ]; then
    refusal=\$(\$bb cat /record/refuse-after-bootout)
    echo "  bootstrap refused while the old job was torn down" >>/record/calls
    if [ "\$refusal" = 37 ]; then echo "Bootstrap failed: 37: Operation already in progress"
    else echo "Bootstrap failed: 5: Input/output error"; fi
    exit "\$refusal"
  fi
  if [ -e /record/listed ] || [ -e /record/fail-bootstrap-once-37 ]; then
    [ -e /record/listed ] && echo "  bootstrap while the old job was listed" >>/record/calls
    \$bb rm -f /record/fail-bootstrap-once-37
    echo "Bootstrap failed: 37: Operation already in progress"
    exit 37
  fi
  if [ -e /record/disabled ]; then
    echo "Bootstrap failed: 119: Service is disabled" >&2
    exit 119
  fi
  program=\$(\$bb md5sum "$helper_path" | \$bb cut -d' ' -f1)
  if [ -e /record/fail-bootstrap ] || [ -e /record/fail-bootstrap-once ] ||
    { [ -e /record/only-program ] && [ "\$program" != "\$(\$bb cat /record/only-program)" ]; }; then
    \$bb rm -f /record/fail-bootstrap-once
    echo "Bootstrap failed: 5: Input/output error"
    echo "Try re-running the command as root for richer errors." >&2
    exit 5
  fi
  echo "\$program \$(\$bb cat "$token_path")" >/record/loaded
fi
exit 0
EOF
  cat >"$root/usr/bin/xattr" <<'EOF'
#!/bin/sh
echo "xattr $*" >>/record/calls
echo "xattr: No such xattr: com.apple.quarantine" >&2
exit 1
EOF
  chmod 755 "$root/bin/launchctl" "$root/usr/bin/xattr"
}

# Runs a program inside the root, with /proc mounted in a mount namespace of
# its own, as root or (with a chroot --userspec option first) another user;
# stdout, stderr and status land in $out, $err and $status.
run_chrooted() {
  status=0
  unshare --mount --propagation private -- \
    sh -c 'spec=$1 root=$2; shift 2; mount -t proc proc "$root/proc" && exec chroot $spec "$root" "$@"' \
    sh "$1" "$root" "${@:2}" >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out"; echo .); out=${out%.}
  err=$(cat "$work/err"; echo .); err=${err%.}
}
in_root() { run_chrooted "" "$@"; }
as_nobody() { run_chrooted --userspec=65534:65534 "$@"; }
install_in_root() { in_root /usr/local/bin/velmo-network-helper "$@"; }

# Everything in the root with type, mode, owner, size and inode.
snapshot() { (cd "$root" && find . -path ./proc -prune -o -printf '%p %y %m %u %g %s %i\n' | sort); }
owner_mode() { stat -c '%u %g %a' "$root$1"; }
calls() { grep -v '^  ' "$root/record/calls" 2>/dev/null || true; }
token() { cat "$root$token_path"; }

expected_plist='<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>Label</key><string>com.tarnwick.network.helper</string>
  <key>ProgramArguments</key><array><string>/Library/PrivilegedHelperTools/com.tarnwick.network.helper</string><string>run</string></array>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><true/>
  <key>StandardErrorPath</key><string>/var/log/velmo-network-helper.log</string>
</dict></plist>'
bootout="launchctl bootout system/com.tarnwick.network.helper"
xattr="xattr -d com.apple.quarantine $helper_path"
enable="launchctl enable system/com.tarnwick.network.helper"
bootstrap="launchctl bootstrap system $plist_path"
expected_log_rules='# The Velmo Network helper'"'"'s log, rotated by newsyslog(8); written by its installer.
# logfilename                       [owner:group]  mode  count  size(KiB)  when  flags
/var/log/velmo-network-helper.log   root:wheel     644   5      5120       *     N'

echo "== not root: refused, nothing changed, nothing run"
new_root
before=$(snapshot)
for args in "install --user 501" "install" "uninstall"; do
  # shellcheck disable=SC2086
  as_nobody /usr/local/bin/velmo-network-helper $args
  expect_eq "$status $out" "1 " "$args as nobody: status and stdout"
  expect_eq "$err" "${args%% *}: needs administrator rights$nl" "$args as nobody"
done
expect_eq "$(snapshot)" "$before" "root after refusals as nobody"

echo "== bad --user values: refused, nothing changed, nothing run"
for args in "" "--user" "--user=501" "--user 0" "--user -501" "--user abc" "--user 501abc" \
  "--user 4294967295" "--user 4294967296" "--user 99999999999999999999"; do
  # shellcheck disable=SC2086
  install_in_root install $args
  expect_eq "$status $out" "1 " "install $args: status and stdout"
  expect_eq "$err" "install: $bad_user$nl" "install $args"
done
expect_eq "$(snapshot)" "$before" "root after refused --user values"

echo "== fresh install"
install_in_root install stray --user 501
expect_eq "$status|$out|$err" "0|installed$nl|" "install: status, stdout, stderr"
expect_eq "$(calls)" "$bootout
$xattr
$enable
$bootstrap" "programs run, in order"
[ -e "$root/record/bootout-failed" ] || fail "the boot-out of nothing did not fail as on a fresh Mac"
expect_eq "$(grep '^  saw' "$root/record/calls" | tr '\n' '|')" \
  "  saw:|  saw: com.tarnwick.network.helper helper-token com.tarnwick.network.helper.plist velmo-network-helper.conf|" \
  "files launchctl saw at boot-out and at bootstrap"
cmp -s "$helper" "$root$helper_path" || fail "installed program differs from the built one"
expect_eq "$(owner_mode "$helper_path")" "0 0 755" "installed program owner and mode"
for dir in /Library /Library/PrivilegedHelperTools /Library/LaunchDaemons "/Library/Application Support" "$support_dir"; do
  expect_eq "$(owner_mode "$dir")" "0 0 755" "folder $dir"
done
expect_eq "$(owner_mode "$token_path")" "501 0 600" "token owner and mode"
expect_eq "$(stat -c %s "$root$token_path")" 65 "token size"
[[ "$(token)" =~ ^[0-9a-f]{64}$ ]] || fail "token is not 64 lowercase hex digits: $(token)"
expect_eq "$(tail -c 1 "$root$token_path" | od -An -c | tr -d ' ')" '\n' "token ends in a newline"
printf '%s\n' "$expected_plist" | cmp -s - "$root$plist_path" || fail "property list bytes differ"
expect_eq "$(owner_mode "$plist_path")" "0 0 644" "property list owner and mode"
printf '%s\n' "$expected_log_rules" | cmp -s - "$root$log_rules_path" || fail "log rotation rules differ"
expect_eq "$(owner_mode "$log_rules_path")" "0 0 644" "log rotation rules owner and mode"
expect_eq "$(cd "$root" && find . -name '*.new')" "" "no temporary files left"
tokens=("$(token)")

echo "== user id forms, a fresh token each time"
for case in "--user +501:501" "--user 000501:501" "--user 501 --user 502:502" \
  "x --user y --user 4294967294:4294967294"; do
  # shellcheck disable=SC2086
  install_in_root install ${case%:*}
  expect_eq "$status $out" "0 installed$nl" "install ${case%:*}"
  expect_eq "$(owner_mode "$token_path")" "${case##*:} 0 600" "token owner after install ${case%:*}"
  tokens+=("$(token)")
done
expect_eq "$(printf '%s\n' "${tokens[@]}" | sort -u | wc -l)" "${#tokens[@]}" "distinct tokens"

echo "== reinstall over an installation"
chmod 600 "$root$plist_path"
chown 7:7 "$root$plist_path"
old_token=$(token)
old_program_inode=$(stat -c %i "$root$helper_path")
old_token_inode=$(stat -c %i "$root$token_path")
rm "$root/record/calls" "$root/record/tokens-seen"
install_in_root install --user 501
expect_eq "$status $out" "0 installed$nl" "reinstall"
expect_eq "$(calls)" "$bootout
$xattr
$enable
$bootstrap" "programs run at reinstall"
expect_eq "$(head -n 1 "$root/record/tokens-seen")" "$old_token" "token in place while booting out"
expect_eq "$(tail -n 1 "$root/record/tokens-seen")" "$(token)" "token in place at bootstrap"
[ "$(token)" != "$old_token" ] || fail "reinstall kept the token"
[ "$(stat -c %i "$root$helper_path")" != "$old_program_inode" ] || fail "program not replaced by rename"
[ "$(stat -c %i "$root$token_path")" != "$old_token_inode" ] || fail "token not replaced by rename"
expect_eq "$(owner_mode "$plist_path")" "0 0 600" "rewritten property list keeps its mode, owner back to 0"

echo "== install from the installed copy"
in_root "$helper_path" install --user 501
expect_eq "$status $out" "0 installed$nl" "install run from $helper_path: $err"
cmp -s "$helper" "$root$helper_path" || fail "program damaged by installing from itself"
expect_eq "$(cd "$root" && find . -name '*.new')" "" "no temporary files left"

echo "== links planted at the temporary paths, and at the rotation rules' own, redirect nothing"
echo victim >"$root/victim"
ln -s /victim "$root$helper_path.new"
ln -s /victim "$root$token_path.new"
rm "$root$log_rules_path"
ln -s /victim "$root$log_rules_path"
ln -s /victim "$root$log_rules_path.new"
install_in_root install --user 501
expect_eq "$status $out" "0 installed$nl" "install over planted links"
expect_eq "$(cat "$root/victim")" victim "link target untouched"
cmp -s "$helper" "$root$helper_path" || fail "program not installed past a planted link"
expect_eq "$(owner_mode "$token_path")" "501 0 600" "token installed past a planted link"
[ -f "$root$log_rules_path" ] && [ ! -L "$root$log_rules_path" ] || fail "rotation rules not a file of their own"
expect_eq "$(owner_mode "$log_rules_path")" "0 0 644" "rotation rules past a planted link"

echo "== bootstrap outcomes: retries, a disabled label, and the advice that comes with a failure"
# What bootstrap's failures say, after launchctl's own output.
io_error_advice="One possible cause: the service is switched off under System Settings > General > Login Items (Allow in the Background)."
disabled_advice="launchd keeps the service disabled although install enabled it (a configuration profile may hold it off): see \`launchctl print-disabled system\`, run \`sudo launchctl enable system/com.tarnwick.network.helper\` and install again."
bootstrap_5="/bin/launchctl [bootstrap system $plist_path]: exit status 5 launchctl says this on stdout
Bootstrap failed: 5: Input/output error
Try re-running the command as root for richer errors.
$io_error_advice
"
bootstrap_119="/bin/launchctl [bootstrap system $plist_path]: exit status 119 launchctl says this on stdout
Bootstrap failed: 119: Service is disabled
$disabled_advice
"
not_again="the previous helper could not be started again either, so no helper is running: "
installed="0|installed$nl|"
failed_with_119="1||install: $bootstrap_119$not_again$bootstrap_119$nl"
# case | stand-in state files | the name of the expected "status|stdout|stderr" | the launchctl and xattr runs |
# whether the token is the new one afterwards
while IFS='|' read -r name state want runs new_token; do
  rm -f "$root/record/calls"
  for file in $state; do touch "$root/record/$file"; done
  old_token=$(token)
  install_in_root install --user 501
  expect_eq "$status|$out|$err" "${!want}" "$name"
  want_calls=$(for run in $runs; do echo "${!run}"; done)
  expect_eq "$(calls)" "$want_calls" "$name: programs run"
  if [ "$new_token" = yes ]; then
    [ "$(token)" != "$old_token" ] || fail "$name: token not replaced"
  else
    expect_eq "$(token)" "$old_token" "$name: the previous token put back"
  fi
  for file in $state; do rm -f "$root/record/$file"; done
done <<ROWS
failing once with 5: retried|fail-bootstrap-once|installed|bootout xattr enable bootstrap enable bootstrap|yes
failing once with 37: retried|fail-bootstrap-once-37|installed|bootout xattr enable bootstrap enable bootstrap|yes
a label left disabled: enabled before the bootstrap|disabled|installed|bootout xattr enable bootstrap|yes
a label that stays disabled: 119, what to do, and the previous helper not back either|disabled stays-disabled|failed_with_119|bootout xattr enable bootstrap enable bootstrap|no
ROWS

echo "== a job launchd still lists for 3 seconds after its bootout is waited for"
touch "$root/record/loaded" "$root/record/linger"
rm -f "$root/record/calls" "$root/record/prints"
install_in_root install --user 501
expect_eq "$status|$out|$err" "0|installed$nl|" "install while the old job lingers"
expect_eq "$(calls)" "$bootout
$xattr
$enable
$bootstrap" "one bootstrap, after launchd let the old job go"
(($(cat "$root/record/prints" 2>/dev/null | wc -l) > 1)) || fail "install did not ask launchd until the old job was gone"
rm "$root/record/linger"

echo "== a program put at the executable's path, or written into its file, during the bootout is never installed"
printf '#!/bin/sh\necho impostor\n' >"$work/impostor"
# case | stand-in state files beside /record/impostor | whether the impostor stands at the path after
while IFS='|' read -r name state stands; do
  cp "$work/impostor" "$root/record/impostor"
  chmod 755 "$root/record/impostor"
  for file in $state; do touch "$root/record/$file"; done
  install_in_root install --user 501
  case "$status|$out|$err" in
    "$installed") ;;
    "1||install: /usr/local/bin/velmo-network-helper is not the running program"*) ;;
    *) fail "$name: neither installed nor refused: $status|$out|$err" ;;
  esac
  cmp -s "$helper" "$root$helper_path" || fail "$name: installed program is not the one that ran install"
  [ -z "$stands" ] || cmp -s "$work/impostor" "$root/usr/local/bin/velmo-network-helper" ||
    fail "$name: the impostor did not stand at the path during install"
  expect_eq "$(cd "$root" && find . -name '*.new')" "" "$name: no temporary files left"
  rm -f "$root/record/impostor" "$root/record/impostor-in-place"
  cp "$helper" "$root/usr/local/bin/velmo-network-helper"
done <<ROWS
another file put at the path||yes
the running file's bytes overwritten (Linux refuses the write while it runs)|impostor-in-place|
ROWS

echo "== uninstall removes exactly what it should"
echo leftover >"$root$token_path.new"
echo leftover >"$root$log_rules_path.new"
echo leftover >"$root$helper_path.new"
echo leftover >"$root$token_path.old"
echo leftover >"$root$helper_path.old"
echo log >"$root/var/log/velmo-network-helper.log"
rm "$root/record/calls"
in_root /usr/local/bin/velmo-network-helper uninstall extra words
expect_eq "$status|$out|$err" "0|uninstalled$nl|" "uninstall"
expect_eq "$(calls)" "$bootout" "programs run by uninstall"
for gone in "$plist_path" "$helper_path" "$helper_path.new" "$helper_path.old" "$support_dir" "$log_rules_path" \
  "$log_rules_path.new"; do
  [ ! -e "$root$gone" ] || fail "uninstall left $gone"
done
for kept in /Library/PrivilegedHelperTools "/Library/Application Support" \
  /Library/LaunchDaemons /etc/newsyslog.d /var/log/velmo-network-helper.log /usr/local/bin/velmo-network-helper; do
  [ -e "$root$kept" ] || fail "uninstall removed $kept"
done

echo "== reinstall failures: each leaves a helper running whose token the app holds"
new_root
install_in_root install --user 501
# The installation before: another build, its token, its service loaded.
{ cat "$helper"; echo "the previous build"; } >"$root$helper_path"
md5() { md5sum <"$1" | cut -d' ' -f1; }
previous_md5=$(md5 "$root$helper_path")
new_md5=$(md5 "$helper")
previous_token=$(token)
mkdir "$work/previous"
cp -a "$root$helper_path" "$root$token_path" "$root$plist_path" "$root$log_rules_path" "$work/previous/"
shortened="VELMO_HELPER_TEST=1 VELMO_HELPER_TEST_BOOTSTRAP_MS=100"  # one bootstrap attempt, no retry
refused_then_back="1||install: ${bootstrap_5}the previous helper is running again$nl"
lost_then_back="1||install: rename $log_rules_path.new $log_rules_path: no such file or directory
the previous helper is running again$nl"
refused_both="1||install: $bootstrap_5$not_again$bootstrap_5$nl"
# case | stand-in state files (name or name=content) | test settings | the name of the expected
# "status|stdout|stderr" | the runs of launchctl and xattr (a pattern of their first words) | what runs afterwards
while IFS='|' read -r name state settings want runs running; do
  for path in "$helper_path" "$token_path" "$plist_path" "$log_rules_path"; do
    cp -a "$work/previous/${path##*/}" "$root$path"
  done
  echo "$previous_md5 $previous_token" >"$root/record/loaded"
  rm -f "$root/record/calls"
  for file in $state; do echo "${file#*=}" >"$root/record/${file%%=*}"; done
  for setting in $settings; do export "${setting?}"; done
  install_in_root install --user 501
  for setting in $settings; do unset "${setting%%=*}"; done
  for file in $state; do rm -f "$root/record/${file%%=*}"; done
  expect_eq "$status|$out|$err" "${!want}" "$name"
  note=$(printf '%s' "$err" | grep -o '^the previous helper[^:]*' | head -n 1 || true)
  echo "   $name: exit $status${note:+, says \"$note\"}; afterwards runs: $running"
  ran=$(calls | awk '{ print $1 == "launchctl" ? $2 : $1 }' | tr '\n' ' ')
  [[ "$ran" =~ ^$runs$ ]] || fail "$name: programs run: [$ran], want /$runs/"
  expect_eq "$(cd "$root" && find . -name '*.new' -o -name '*.old')" "" "$name: nothing left beside the final paths"
  case $running in
    new)
      expect_eq "$(cat "$root/record/loaded")" "$new_md5 $(token)" "$name: what runs afterwards"
      [ "$(token)" != "$previous_token" ] || fail "$name: token not replaced" ;;
    previous | nothing)
      if [ "$running" = previous ]; then
        expect_eq "$(cat "$root/record/loaded" 2>&1)" "$previous_md5 $previous_token" "$name: what runs afterwards"
      else
        [ ! -e "$root/record/loaded" ] || fail "$name: something runs: $(cat "$root/record/loaded")"
      fi
      for path in "$helper_path" "$token_path" "$plist_path" "$log_rules_path"; do
        cmp -s "$work/previous/${path##*/}" "$root$path" || fail "$name: $path is not the previous one"
      done
      expect_eq "$(owner_mode "$token_path")" "501 0 600" "$name: the previous token's owner and mode" ;;
  esac
done <<ROWS
bootstrap refused with 5 for 2 s after the bootout: retried until it starts|refuse-after-bootout=5||installed|bootout xattr (enable bootstrap ){3,}|new
bootstrap refused with 37 for 2 s after the bootout: retried until it starts|refuse-after-bootout=37||installed|bootout xattr (enable bootstrap ){3,}|new
the new build refused for good: the previous files back, their helper started|only-program=$previous_md5|$shortened|refused_then_back|bootout xattr enable bootstrap enable bootstrap |previous
a staged file gone after the bootout: its rename fails, the previous helper started|lose-staged||lost_then_back|bootout enable bootstrap |previous
every bootstrap refused, the previous helper's too: said plainly|fail-bootstrap|$shortened|refused_both|bootout xattr enable bootstrap enable bootstrap |nothing
ROWS

echo "== a first install that cannot start: its files stay whole, as they are"
new_root
touch "$root/record/fail-bootstrap"
export VELMO_HELPER_TEST=1 VELMO_HELPER_TEST_BOOTSTRAP_MS=100
install_in_root install --user 501
unset VELMO_HELPER_TEST VELMO_HELPER_TEST_BOOTSTRAP_MS
expect_eq "$status|$out|$err" "1||install: $bootstrap_5$nl" "first install refused by launchd"
cmp -s "$helper" "$root$helper_path" || fail "first install: program not in place"
printf '%s\n' "$expected_plist" | cmp -s - "$root$plist_path" || fail "first install: property list not in place"
expect_eq "$(cd "$root" && find . -name '*.new' -o -name '*.old')" "" "first install: nothing left beside the final paths"
[ ! -e "$root/record/loaded" ] || fail "first install: something runs"

echo "== uninstall with nothing installed"
new_root
in_root /usr/local/bin/velmo-network-helper uninstall
expect_eq "$status|$out|$err" "0|uninstalled$nl|" "uninstall of nothing"
expect_eq "$(calls)" "$bootout" "programs run by uninstall of nothing"

other=4321  # stands for another account on the machine
helper_dir=${helper_path%/*}
app_support=${support_dir%/*}

echo "== folders another account controls: refused before anything changes"
# case name | setup run on a fresh root | the error after "install: unsafe folder "
while IFS='|' read -r name setup want; do
  new_root
  eval "$setup"
  before=$(snapshot)
  install_in_root install --user 501
  expect_eq "$status|$out|$err" "1||install: unsafe folder $want$nl" "$name"
  expect_eq "$(snapshot)" "$before" "$name: root unchanged"
  expect_eq "$(calls)" "" "$name: nothing run"
done <<ROWS
support folder owned by another uid|mkdir -p "\$root\$support_dir"; chown $other:$other "\$root\$support_dir"|$support_dir: owned by uid $other, not root
support folder writable by its group|mkdir -p "\$root\$support_dir"; chmod 775 "\$root\$support_dir"|$support_dir: writable by group or others (mode 775)
support folder a link to another account's folder|mkdir -p "\$root/Users/other" "\$root\$app_support"; chown $other "\$root/Users/other"; ln -s /Users/other "\$root\$support_dir"|$support_dir: a symbolic link
parent of the support folder writable by all|mkdir -p "\$root\$app_support"; chmod 1777 "\$root\$app_support"|$app_support: writable by group or others (mode 1777)
helper folder owned by another uid|mkdir -p "\$root\$helper_dir"; chown $other "\$root\$helper_dir"|$helper_dir: owned by uid $other, not root
newsyslog's folder owned by another uid|chown $other "\$root/etc/newsyslog.d"|/etc/newsyslog.d: owned by uid $other, not root
ROWS

echo "== uninstall leaves alone what another account controls"
# case name | setup run on an installed root | paths that stay | paths that go
while IFS='|' read -r name setup kept gone; do
  new_root
  install_in_root install --user 501
  eval "$setup"
  in_root /usr/local/bin/velmo-network-helper uninstall
  expect_eq "$status|$out|$err" "0|uninstalled$nl|" "$name: uninstall"
  eval "kept=($kept) gone=($gone)"
  for path in "${kept[@]}"; do [ -e "$root$path" ] || [ -L "$root$path" ] || fail "$name: uninstall removed $path"; done
  for path in "${gone[@]}"; do [ ! -e "$root$path" ] || fail "$name: uninstall left $path"; done
done <<ROWS
support folder swapped for a link|rm -r "\$root\$support_dir"; mkdir -p "\$root/Users/other"; echo mine >"\$root/Users/other/helper-token"; chown -R $other "\$root/Users/other"; ln -s /Users/other "\$root\$support_dir"|/Users/other/helper-token "\$support_dir"|"\$plist_path" "\$helper_path"
support folder owned by another uid|chown $other "\$root\$support_dir"; touch "\$root\$token_path.new"|"\$token_path" "\$token_path.new" "\$support_dir"|"\$plist_path" "\$helper_path"
an unknown file in the support folder|echo notes >"\$root\$support_dir/notes"; touch "\$root\$token_path.new"|"\$support_dir/notes"|"\$token_path" "\$token_path.new" "\$plist_path" "\$helper_path"
ROWS

echo "== umask 077: every mode as listed"
new_root
umask 077
install_in_root install --user 501
umask 022
expect_eq "$status|$out|$err" "0|installed$nl|" "install under umask 077"
for path in "$helper_dir" "$helper_path" "$app_support" "$support_dir"; do
  expect_eq "$(owner_mode "$path")" "0 0 755" "$path under umask 077"
done
expect_eq "$(owner_mode "$token_path")" "501 0 600" "token under umask 077"
expect_eq "$(owner_mode "$plist_path")" "0 0 644" "property list under umask 077"
expect_eq "$(owner_mode "$log_rules_path")" "0 0 644" "log rotation rules under umask 077"

echo "== a support folder left 0700 by an earlier install is opened to the app again"
new_root
mkdir -p "$root$support_dir"
chmod 700 "$root$support_dir"
install_in_root install --user 501
expect_eq "$status|$out|$err" "0|installed$nl|" "install over a 0700 support folder"
expect_eq "$(owner_mode "$support_dir")" "0 0 755" "support folder repaired"

echo "== full disk while staging the property list: the running helper is not stopped, nothing changes"
new_root
echo "old property list" >"$root/old-plist"
echo "the running helper" >"$root/record/loaded"
tmpfs_mount="$root/Library/LaunchDaemons"
mount -t tmpfs -o size=16k,mode=755 velmo-install-test "$tmpfs_mount"
cp "$root/old-plist" "$root$plist_path"
old_inode=$(stat -c %i "$root$plist_path")
dd if=/dev/zero of="$tmpfs_mount/filler" bs=1k 2>/dev/null || true
install_in_root install --user 501
expect_eq "$status|$out|$err" \
  "1||install: write $plist_path.new: no space left on device$nl" "install on a full disk"
cmp -s "$root/old-plist" "$root$plist_path" || fail "old property list changed on a full disk"
expect_eq "$(stat -c %i "$root$plist_path")" "$old_inode" "old property list not replaced"
expect_eq "$(calls)" "" "programs run before the full disk"
expect_eq "$(cat "$root/record/loaded")" "the running helper" "what runs after the full disk"
expect_eq "$(cd "$root" && find . -name '*.new')" "" "staged files left after the full disk"
[ ! -e "$root$helper_path" ] && [ ! -e "$root$token_path" ] || fail "files put in place before the full disk"
umount "$tmpfs_mount"
tmpfs_mount=""

echo "== outside a root, where there is no launchd: refused before anything changes"
if [ -e /bin/launchctl ] || [ -e /Library ]; then
  fail "this host has /bin/launchctl or /Library; the refusal cannot be checked here"
else
  # A read-only view of the whole file system: should the refusal ever fail,
  # the helper still cannot change this host.
  on_host() {
    status=0
    unshare --mount --propagation private -- \
      sh -c 'mount -o remount,bind,ro / && exec "$@"' sh "$helper" "$@" \
      >"$work/out" 2>"$work/err" || status=$?
    out=$(cat "$work/out"); err=$(cat "$work/err")
  }
  on_host install --user 501
  expect_eq "$status|$out|$err" "1||install: this system has no launchd: /bin/launchctl not found" \
    "install on a system without launchd"
  on_host uninstall
  expect_eq "$status|$out|$err" "1||uninstall: this system has no launchd: /bin/launchctl not found" \
    "uninstall on a system without launchd"
  on_host install --user 0
  expect_eq "$status|$err" "1|install: $bad_user" "user id checked before launchd"
  [ ! -e /Library ] || fail "/Library appeared on the host"
fi

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all install checks passed"
