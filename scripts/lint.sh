#!/usr/bin/env bash
# The lint step: the manual pages through mandoc (scripts/lint-man.sh), the
# archive's numbers defined once (scripts/lint-format.sh), and
# every shell script in the tree through shellcheck at its default severity,
# the files each one sources included.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/lint-man.sh
bash scripts/lint-format.sh

# *.sh, and any other file whose first line runs a shell (.ci/run).
scripts=()
while IFS= read -r -d '' file; do
  if [[ $file == *.sh ]] || head -n 1 "$file" | grep -qE '^#!.*[/ ](ba)?sh$'; then
    scripts+=("$file")
  fi
done < <(find . \( -path ./build -o -path ./out -o -path ./.git \) -prune -o -type f -print0 | sort -z)
shellcheck --external-sources "${scripts[@]}"
echo "lint: the manual pages and ${#scripts[@]} shell scripts pass"
