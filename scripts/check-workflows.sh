#!/usr/bin/env bash
# Checks every CI workflow in .github/workflows against GitHub's workflow
# schema with action-validator (from npm, kept in ~/.cache/velmo-ci-tools):
# those lanes run on hosted runners, not here, so a mistake in them would
# otherwise show only there.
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
echo "workflows: ${#workflows[@]} checked against the schema"
