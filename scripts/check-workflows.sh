#!/usr/bin/env bash
# Checks every CI workflow in .github/workflows against GitHub's workflow
# schema with action-validator (from npm, kept in ~/.cache/velmo-ci-tools),
# then the macOS workflow's form (scripts/check-workflow-form.py): the
# release lane's signing, notarization, artifacts and service steps in
# their order, secrets passed through env alone, libcrypto's cache keyed by
# its version. Those lanes run on hosted runners, not here, so a mistake in
# them would otherwise show only there.
set -euo pipefail
cd "$(dirname "$0")/.."

package=@action-validator/cli
version=0.6.0
folder=${XDG_CACHE_HOME:-$HOME/.cache}/velmo-ci-tools/action-validator-$version
bash scripts/npm-cache-install.sh "$package" "$version" "$folder"

shopt -s nullglob
workflows=(.github/workflows/*.yml .github/workflows/*.yaml)
((${#workflows[@]})) || { echo "check-workflows: no workflows in .github/workflows" >&2; exit 1; }
for workflow in "${workflows[@]}"; do
  "$folder/node_modules/.bin/action-validator" "$workflow" ||
    { echo "check-workflows: $workflow does not fit the workflow schema" >&2; exit 1; }
done
python3 scripts/check-workflow-form.py .github/workflows/macos.yml scripts/macos-service-test.sh ||
  { echo "check-workflows: the macOS workflow lacks what its lanes must do" >&2; exit 1; }
echo "workflows: ${#workflows[@]} checked against the schema, the macOS lanes' form checked"
