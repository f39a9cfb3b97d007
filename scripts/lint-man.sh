#!/usr/bin/env bash
# Checks the manual pages with mandoc's strictest lint. mandoc looks up a
# cross-reference among the pages installed on this machine, so the pages'
# references to one another pass once each of them is found here.
set -euo pipefail
cd "$(dirname "$0")/.."

pages=(docs/man/*.[0-9])
names=" "
for page in "${pages[@]}"; do
  page=${page##*/}
  names+="${page%.*} ${page##*.} "
done

status=0
while IFS= read -r line; do
  case $line in
    *": STYLE: referenced manual not found: Xr "*)
      reference=${line##*: Xr }
      reference=${reference% (* times)}
      case $names in *" $reference "*) continue ;; esac
      ;;
  esac
  echo "$line" >&2
  status=1
done < <(mandoc -T lint "${pages[@]}" 2>&1 || true)
exit "$status"
