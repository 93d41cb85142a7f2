#!/usr/bin/env bash
# Builds tests/package/fetch_app, a host that takes fm_schedule in with
# FetchContent (from an archive of this source tree: no network), once with
# shared and once with static libraries; installs each into a prefix of its
# own, removes the build tree and runs the installed host from the prefix with
# a clean environment (no LD_LIBRARY_PATH). Also checks that the parent's
# build type stays unset, and, against the static install, that
# find_package(fm_schedule) and `pkg-config --static` give a host everything
# it links (ACE among it).
#
#   fetch_test.sh CMAKE SOURCE_DIR WORK_DIR GENERATOR
set -euo pipefail
cmake=$1 source=$2 work=$3 generator=$4

fail() { echo "fetch_test: $*" >&2; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)

rm -rf "$work"
mkdir -p "$work"

# The source tree as it is, edits not yet committed included; never the
# build trees under it.
archive=$work/fm_schedule.tar.gz
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
     tar --null -T - --ignore-failed-read --transform 's,^,fm_schedule/,' -czf "$archive")
else
  tar -C "$source" --exclude=./build --exclude=./.git --transform 's,^\.,fm_schedule,' \
    -czf "$archive" .
fi

unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

for kind in shared static; do
  build=$work/$kind/build prefix=$work/$kind/prefix
  shared=ON
  [[ "$kind" == static ]] && shared=OFF
  "$cmake" -S "$source/tests/package/fetch_app" -B "$build" -G "$generator" \
    -DFM_SCHEDULE_ARCHIVE="$archive" -DBUILD_SHARED_LIBS=$shared \
    -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/$kind-configure.log" 2>&1 ||
    { cat "$work/$kind-configure.log" >&2; fail "$kind: the host does not configure"; }
  grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$build/CMakeCache.txt" ||
    fail "$kind: the parent's build type became $(grep '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt")"
  "$cmake" --build "$build" -j "$jobs" >"$work/$kind-build.log" 2>&1 ||
    { cat "$work/$kind-build.log" >&2; fail "$kind: the host does not build"; }
  "$cmake" --install "$build" >"$work/$kind-install.log" 2>&1 ||
    { cat "$work/$kind-install.log" >&2; fail "$kind: the host does not install"; }
  # The installed host must not lean on the build tree.
  rm -rf "$build"

  app=$prefix/bin/fetch_app
  [[ -x "$app" ]] || fail "$kind: $app not installed"
  needed=$(readelf -d "$app" | awk '/\(NEEDED\)/ {print $NF}' | tr -d '[]' | tr '\n' ' ')
  if [[ "$kind" == shared ]]; then
    [[ "$needed" == *libfm_schedule.so.1* ]] || fail "shared: the host needs '$needed'"
    for lib in fm_schedule common_log; do
      found=$(ldd "$app" | awk -v lib="lib$lib.so.1" '$1 == lib {print $3}')
      [[ -n "$found" && "$(realpath "$found")" == "$(realpath "$prefix")"/* ]] ||
        { ldd "$app" >&2; fail "shared: lib$lib.so.1 is '$found', not the one in $prefix"; }
    done
  else
    [[ "$needed" != *libfm_schedule* && "$needed" != *libcommon_log* ]] ||
      fail "static: the host needs '$needed'"
    find "$prefix" -name 'libfm_schedule.a' | grep -q . || fail "static: libfm_schedule.a not installed"
    ! find "$prefix" -name '*.so*' | grep -q . || fail "static: a shared library was installed"
  fi
  status=0
  env -u LD_LIBRARY_PATH "$app" >"$work/$kind-run.log" 2>&1 || status=$?
  [[ $status -eq 0 ]] ||
    { cat "$work/$kind-run.log" >&2; fail "$kind: the installed host exited with status $status"; }
  grep -q '^periodic fired [0-9]* times, one-shot 1 time$' "$work/$kind-run.log" ||
    { cat "$work/$kind-run.log" >&2; fail "$kind: the installed host said something else"; }
done

# The static install serves hosts of its own: its exported targets carry ACE
# and the threads library, its pkg-config files name them too.
prefix=$work/static/prefix
libdir=$(dirname "$(find "$prefix" -name 'libfm_schedule.a' | head -n1)")
"$cmake" -S "$source/examples/consumer" -B "$work/consumer" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer-configure.log" 2>&1 ||
  { cat "$work/consumer-configure.log" >&2; fail "static: examples/consumer does not configure"; }
"$cmake" --build "$work/consumer" >"$work/consumer-build.log" 2>&1 ||
  { cat "$work/consumer-build.log" >&2; fail "static: examples/consumer does not build"; }
"$work/consumer/app" >/dev/null 2>&1 || fail "static: the find_package host exited with status $?"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046  # flags are word lists
"${CXX:-c++}" -std=c++17 "$source/examples/minimal_host.cpp" -o "$work/app-pc" \
  $(pkg-config --static --cflags --libs fm_schedule) 2>"$work/pc-build.log" ||
  { cat "$work/pc-build.log" >&2; fail "static: minimal_host does not build with pkg-config --static"; }
"$work/app-pc" >/dev/null 2>&1 || fail "static: the pkg-config host exited with status $?"
echo "fetch_test: the fetched host installs and runs from its prefix, shared and static"
