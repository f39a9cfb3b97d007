# shellcheck shell=bash
# Sourced by every shell test: how a test says that a check failed.
#
# A test stops at its first failed check, unless it sets keep_going=1 before
# sourcing this file: then every failure is told and counted in $failures,
# and the test ends by failing when $failures is not 0. check_context, when
# set, names the part of the test in front of each failure.

failures=0

# fail WHAT: a check failed; says which.
fail() {
  echo "FAIL: ${check_context:+$check_context: }$*" >&2
  if [ "${keep_going:-0}" = 1 ]; then
    failures=$((failures + 1))
  else
    exit 1
  fi
}

# expect WHAT EXPECTED ACTUAL: fails WHAT unless ACTUAL is EXPECTED.
expect() {
  if [ "$2" != "$3" ]; then
    fail "$1: expected [$2], got [$3]"
  fi
}
