#!/usr/bin/env bash
# Installs the two Debian packages made by `cmake --workflow --preset deb`
# with apt into the running system, then builds and runs hosts against them
# as a user of the packages would, with nothing but the system's own search
# paths (no CMAKE_PREFIX_PATH, no PKG_CONFIG_PATH, no LD_LIBRARY_PATH, no run
# path):
#   - examples/consumer, a CMake project, through find_package(fm_schedule);
#   - examples/minimal_host.cpp through `pkg-config fm_schedule`;
#   - a host of the trace client through `pkg-config common_log`, which also
#     checks that the runtime version is the packages' version;
# and checks the layout Debian gives its own libraries (multiarch directory,
# stripped, copyright and changelog, the HTML reference with its doc-base
# entry when it was built) and runs lintian where it is installed,
# failing on its errors.
#
#   tests/package/deb_test.sh libfm-schedule1_*.deb libfm-schedule-dev_*.deb
#
# Meant for a fresh root (a CI machine, a container): it must run as root,
# and it installs system packages (the two given and what they depend on,
# libace-dev among them). The two packages are removed again at the end
# unless they were installed before or FM_SCHEDULE_DEB_KEEP=1 is set.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)

fail() { echo "deb_test: $*" >&2; exit 1; }

[[ $# -eq 2 ]] || fail "usage: $0 RUNTIME.deb DEV.deb"
[[ $(id -u) -eq 0 ]] || fail "must run as root: it installs the packages with apt-get"
runtime='' dev=''
for deb in "$@"; do
  [[ -f "$deb" ]] || fail "no such file: $deb"
  case "$(dpkg-deb -f "$deb" Package)" in
    libfm-schedule-dev) dev=$(realpath "$deb") ;;
    libfm-schedule[0-9]*) runtime=$(realpath "$deb") ;;
    *) fail "$deb is neither the runtime nor the development package" ;;
  esac
done
[[ -n "$runtime" && -n "$dev" ]] || fail "needs one runtime and one development package"
runtime_pkg=$(dpkg-deb -f "$runtime" Package)
version=$(dpkg-deb -f "$runtime" Version)

unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
installed_before=$(dpkg-query -W -f='${db:Status-Status}\n' "$runtime_pkg" libfm-schedule-dev \
                   2>/dev/null | grep -c '^installed$' || true)
cleanup() {
  if [[ "$installed_before" == 0 && "${FM_SCHEDULE_DEB_KEEP:-0}" != 1 ]]; then
    apt-get purge -y -qq libfm-schedule-dev "$runtime_pkg" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# apt resolves the packages' dependencies; the lists are fetched only when
# what is there does not have them.
if ! apt-get install -y -qq "$runtime" "$dev" >"$work/apt.log" 2>&1; then
  apt-get update -qq >>"$work/apt.log" 2>&1
  apt-get install -y -qq "$runtime" "$dev" >>"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get cannot install the packages"; }
fi

# What went where, as Debian lays out its own libraries: the libraries,
# stripped, in the runtime package only, in the multiarch directory;
# everything else in the development package; the dynamic linker knows the
# libraries; each package has its copyright and changelog.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
runtime_files=$(dpkg -L "$runtime_pkg")
dev_files=$(dpkg -L libfm-schedule-dev)
for lib in fm_schedule common_log; do
  file=$(grep -E "^/usr/lib/$multiarch/lib$lib\.so\.[0-9]+\.[0-9]+\.[0-9]+$" <<<"$runtime_files") ||
    fail "lib$lib is not in /usr/lib/$multiarch of $runtime_pkg: $runtime_files"
  ! readelf -S "$file" | grep -Eq '\.(symtab|debug_info) ' || fail "$file is not stripped"
  grep -q "^/usr/lib/$multiarch/lib$lib\.so$" <<<"$dev_files" ||
    fail "lib$lib.so is not in /usr/lib/$multiarch of libfm-schedule-dev"
  grep -q "^/usr/lib/$multiarch/pkgconfig/$lib.pc$" <<<"$dev_files" ||
    fail "$lib.pc is not in libfm-schedule-dev"
  ldconfig -p | grep -q "lib$lib.so.1 " || fail "ldconfig does not know lib$lib.so.1"
done
for pkg in "$runtime_pkg" libfm-schedule-dev; do
  for doc in copyright changelog.gz README.md CHANGELOG.md; do
    grep -q "^/usr/share/doc/$pkg/$doc$" <<<"$(dpkg -L "$pkg")" || fail "$pkg has no $doc"
  done
done
# The HTML reference, when the packages were built with it: its index page
# and its doc-base entry come with it.
if grep -q "^/usr/share/doc/libfm-schedule-dev/html/" <<<"$dev_files"; then
  for file in /usr/share/doc/libfm-schedule-dev/html/index.html /usr/share/doc-base/libfm-schedule-dev; do
    grep -qx "$file" <<<"$dev_files" || fail "libfm-schedule-dev has the HTML reference but no $file"
  done
fi
! grep -Eq '\.(h|cmake|pc)$' <<<"$runtime_files" || fail "$runtime_pkg carries development files"
grep -q "/include/fm_schedule/version.h$" <<<"$dev_files" || fail "version.h is not installed"

# linked_from_system BINARY LIB: the dynamic linker finds LIB for BINARY,
# and finds the file the runtime package installed (/lib is /usr/lib on a
# merged /usr).
linked_from_system() {
  local found packaged
  found=$(ldd "$1" | awk -v lib="lib$2.so.1" '$1 == lib && $2 == "=>" {print $3}')
  packaged=$(grep -E "/lib$2\.so\.1$" <<<"$runtime_files" | head -n1)
  [[ -n "$found" && "$(realpath "$found")" == "$(realpath "$packaged")" ]] ||
    { ldd "$1" >&2; fail "$1: lib$2.so.1 is '$found', not the packaged $packaged"; }
}

# find_package(fm_schedule) with no hint.
cmake -S "$source/examples/consumer" -B "$work/cmake" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "examples/consumer does not configure"; }
grep -Eq '^fm_schedule_DIR:PATH=(/usr)?/lib/' "$work/cmake/CMakeCache.txt" ||
  fail "find_package found $(grep '^fm_schedule_DIR' "$work/cmake/CMakeCache.txt")"
cmake --build "$work/cmake" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "examples/consumer does not build"; }
linked_from_system "$work/cmake/app" fm_schedule
"$work/cmake/app" >/dev/null || fail "the find_package build of minimal_host exited with status $?"

# pkg-config fm_schedule, without a run path; its files are in the
# canonical form, so pkg-config drops the system's include directory.
for pc in fm_schedule common_log; do
  [[ "$(pkg-config --cflags "$pc")" != *-I/usr/include* ]] ||
    fail "pkg-config --cflags $pc names /usr/include: $(pkg-config --cflags "$pc")"
done
# shellcheck disable=SC2046  # flags are word lists
c++ -std=c++17 "$source/examples/minimal_host.cpp" -o "$work/app-pc" \
  $(pkg-config --cflags --libs fm_schedule) 2>"$work/pc.log" ||
  { cat "$work/pc.log" >&2; fail "minimal_host does not build with pkg-config fm_schedule"; }
linked_from_system "$work/app-pc" fm_schedule
"$work/app-pc" >/dev/null || fail "the pkg-config build of minimal_host exited with status $?"

# pkg-config common_log: the trace client alone.
cat >"$work/trace.cpp" <<'CPP'
#include <common_log/TraceClient.h>

int main() {
  Veskcommon::TraceClient::Instance()->setLevel(Veskcommon::LEVEL_WARNING);
  return 0;
}
CPP
# shellcheck disable=SC2046
c++ -std=c++17 "$work/trace.cpp" -o "$work/trace" $(pkg-config --cflags --libs common_log) \
  2>"$work/trace.log" || { cat "$work/trace.log" >&2; fail "a host does not build with pkg-config common_log"; }
linked_from_system "$work/trace" common_log
"$work/trace" || fail "the common_log host exited with status $?"

# The runtime version is the header's and the package's.
cat >"$work/version.cpp" <<'CPP'
#include <fm_schedule/version.h>

#include <cstdio>
#include <cstring>

int main() {
  std::puts(Veskfm::fmScheduleVersion());
  return std::strcmp(Veskfm::fmScheduleVersion(), FM_SCHEDULE_VERSION_STRING) == 0 ? 0 : 1;
}
CPP
# shellcheck disable=SC2046
c++ -std=c++17 "$work/version.cpp" -o "$work/version" $(pkg-config --cflags --libs fm_schedule) \
  2>"$work/version.log" || { cat "$work/version.log" >&2; fail "version.cpp does not build"; }
reported=$("$work/version") || fail "the runtime version differs from version.h"
[[ "$reported" == "$version" ]] || fail "the library says $reported, the package is $version"

# lintian, where it is installed: its errors fail the test; its warnings and
# notes are printed.
if command -v lintian >/dev/null; then
  status=0
  lintian --fail-on error --display-level '>=info' "$runtime" "$dev" >"$work/lintian.log" 2>&1 || status=$?
  grep -E '^[EWI]: ' "$work/lintian.log" || echo "deb_test: lintian has nothing to say"
  [[ $status -eq 0 ]] || fail "lintian reports errors (status $status)"
else
  echo "deb_test: lintian not installed, not run (Debian: lintian)"
fi
echo "deb_test: $runtime_pkg and libfm-schedule-dev $version install and serve find_package and pkg-config"
