#!/usr/bin/env bash
# Checks that a library exports only the symbols of its public classes.
#
#   check_exports.sh LIBRARY REGEX
# Every defined dynamic symbol, demangled, must match REGEX.
set -euo pipefail
library=$1 allowed=$2

symbols=$(nm -D --defined-only -C "$library" | cut -d' ' -f3-)
[[ -n "$symbols" ]] || { echo "check_exports: $library exports nothing" >&2; exit 1; }
stray=$(grep -Ev "$allowed" <<<"$symbols" || true)
if [[ -n "$stray" ]]; then
  echo "check_exports: $library exports symbols outside its public classes:" >&2
  echo "$stray" >&2
  exit 1
fi
echo "$symbols"
