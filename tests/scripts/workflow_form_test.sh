#!/usr/bin/env bash
# scripts/check-workflow-form.py passes the macOS workflow as it is and
# fails each copy of it that a table of edits breaks: what the release lane
# must do dropped, weakened or moved, a secret where it leaks, a read
# outside the repository.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
workflow=$source_dir/.github/workflows/macos.yml
service=$source_dir/scripts/macos-service-test.sh
form() { python3 "$source_dir/scripts/check-workflow-form.py" "$@"; }

form "$workflow" "$service" >"$work/out" || { echo "FAIL: the workflow as it is fails:"; cat "$work/out"; exit 1; }

failures=0
# A description, then a sed script for the workflow (or, after "script:",
# for the service test).
broken() {
  local description=$1 edit=$2 target=workflow
  [[ $edit == script:* ]] && target=service edit=${edit#script:}
  cp "$workflow" "$work/macos.yml"
  cp "$service" "$work/service.sh"
  sed -i -e "$edit" "$work/$([[ $target == workflow ]] && echo macos.yml || echo service.sh)"
  if cmp -s "$work/macos.yml" "$workflow" && cmp -s "$work/service.sh" "$service"; then
    echo "FAIL: '$description' changes nothing: the table is out of date"
    failures=$((failures + 1))
  elif form "$work/macos.yml" "$work/service.sh" >"$work/out"; then
    echo "FAIL: passes with $description"
    failures=$((failures + 1))
  fi
}

broken "no secure timestamp" 's/--options runtime --timestamp --identifier/--options runtime --identifier/'
broken "ad hoc without the hardened runtime" 's/--options runtime --identifier "$identifier" --sign -/--identifier "$identifier" --sign -/'
broken "a secret pasted into a command" 's/--sign "$IDENTITY" "$file"/--sign "${{ secrets.MACOS_SIGNING_IDENTITY }}" "$file"/'
broken "a secret in a job's env" 's/^    timeout-minutes: 60$/    timeout-minutes: 60\n    env:\n      X: ${{ secrets.MACOS_TEAM_ID }}/'
broken "no Team ID check" 's/grep -qx "TeamIdentifier=$TEAM_ID"/true/'
broken "no strict verification" 's/codesign --verify --strict --verbose=2/codesign --verify --verbose=2/'
broken "notarization without credentials" '/- name: Notarize/{n;d}'
broken "notarization not waited for" 's/--wait --timeout 30m//'
broken "no sums in the release" 's/shasum -a 256/cat/'
broken "no signing step" '/- name: Sign with the hardened runtime/,/^$/d'
broken "no log rotation step" '/- name: Log rotated twice by newsyslog/,/^$/d'
broken "no tunnel step" 's/macos-service-test.sh tunnel/macos-service-test.sh tunnels/'
broken "uninstall first, install last" 's/service-test.sh install /service-test.sh TMP /; s/service-test.sh uninstall /service-test.sh install /; s/service-test.sh TMP /service-test.sh uninstall /'
broken "the keychain left behind" 's/security delete-keychain/echo/'
broken "libcrypto's cache key without the version" 's/-${{ steps.openssl.outputs.version }}//'
broken "the unit tests reading beside the checkout" 's|build-tests/unit_tests --gtest_brief=1|build-tests/unit_tests --gtest_brief=1 ../vectors-beside-the-checkout|'
broken "a service step the script lacks" 'script:s/^  reenable)$/  re_enable)/'

((failures == 0)) || { echo "$failures broken workflow(s) passed"; exit 1; }
echo "workflow form: the workflow passes, each of its broken copies fails"
