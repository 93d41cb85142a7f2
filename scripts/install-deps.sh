#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any are missing.
#
#   scripts/install-deps.sh [test|demo|bench|deb]   (default: test)
#   test: also spin, which scripts/check-models.sh runs
#   deb: what preset deb needs to build the Debian packages, nothing else
#
# Quiet and idempotent when everything is there. Run as root to install;
# otherwise it prints the exact command to run and exits with status 1.
set -euo pipefail

profile=${1:-test}
base=(g++ cmake make pkg-config libace-dev)
case "$profile" in
  demo) packages=("${base[@]}" libcli11-dev nlohmann-json3-dev) ;;
  test) packages=("${base[@]}" libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
                  nlohmann-json3-dev libboost-dev libevent-dev doxygen dpkg-dev file clang lintian
                  spin) ;;
  bench) packages=("${base[@]}" libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
                   nlohmann-json3-dev libboost-dev libevent-dev gnuplot-nox python3) ;;
  deb) packages=("${base[@]}" dpkg-dev file) ;;
  *) echo "usage: $0 [test|demo|bench|deb]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# apt's own output only when it fails (debconf's notes otherwise go to stderr).
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get failed" >&2
  exit 1
fi
