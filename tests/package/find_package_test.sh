#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and looks for the package there
# with find_package (tests/package/find_app), once per case below: its
# components, and what it says when ACE cannot be found, with REQUIRED and
# without. ACE is hidden from pkg-config with a search path that holds no
# ACE.pc.
#
#   find_package_test.sh CMAKE BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR
set -euo pipefail
cmake=$1 build=$2 source=$3 work=$4 generator=$5

fail() { echo "find_package_test: $*" >&2; exit 1; }

rm -rf "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
mkdir -p "$work/no-ace"

# name|find_package arguments after the version (';' between them)|ace: shown
# or hidden|the configure: ok or fails|what its output must hold (a regular
# expression)
cases=(
  "both by default|REQUIRED|shown|ok|find_app: found=yes fm_schedule=yes common_log=yes"
  "component common_log|REQUIRED;COMPONENTS;common_log|shown|ok|found=yes fm_schedule=yes common_log=yes"
  "both components|REQUIRED;COMPONENTS;fm_schedule;common_log|shown|ok|found=yes"
  "unknown component|REQUIRED;COMPONENTS;common_log;nope|shown|fails|fm_schedule has no component nope; its components are fm_schedule and common_log"
  "unknown optional component|REQUIRED;OPTIONAL_COMPONENTS;nope|shown|ok|found=yes"
  "no ACE, required|REQUIRED|hidden|fails|fm_schedule needs ACE [0-9.]+, the release it was built against, through pkg-config"
  "no ACE, not required||hidden|ok|fm_schedule needs ACE [0-9.]+.*find_app: found=no fm_schedule=no common_log=no"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name args ace expect pattern <<<"$case"
  dir=$work/${name//[^a-zA-Z]/_}
  env=()
  [[ "$ace" == hidden ]] && env=(PKG_CONFIG_LIBDIR="$work/no-ace" PKG_CONFIG_PATH=)
  status=0
  env "${env[@]}" "$cmake" -S "$source/tests/package/find_app" -B "$dir" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" "-DFIND_ARGS=$args" >"$dir.log" 2>&1 || status=$?
  if [[ "$expect" == ok && $status -ne 0 ]]; then
    cat "$dir.log" >&2
    fail "$name: the configure failed (status $status)"
  elif [[ "$expect" == fails && $status -eq 0 ]]; then
    cat "$dir.log" >&2
    fail "$name: the configure succeeded"
  fi
  # The output in one line, CMake's wrapping of long messages undone.
  output=$(tr '\n' ' ' <"$dir.log" | tr -s ' ')
  grep -Eq "$pattern" <<<"$output" || { cat "$dir.log" >&2; fail "$name: no '$pattern'"; }
  # Never pkg-config's own message in place of the package's.
  ! grep -q "A required package was not found" "$dir.log" ||
    { cat "$dir.log" >&2; fail "$name: pkg-config's message instead of the package's"; }
done
echo "find_package_test: ${#cases[@]} cases"
