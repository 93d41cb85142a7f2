#!/usr/bin/env bash
# Installs a build tree into a fresh prefix, checks what was installed, then
# builds and runs examples/minimal_host.cpp against that prefix as a host
# would: with pkg-config's flags, and as the separate CMake project
# examples/consumer through find_package(fm_schedule). Also checks that a
# host built below C++17 is told plainly that the headers need it.
#
#   consumer_test.sh CMAKE BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR [CXX_FLAGS]
set -euo pipefail
cmake=$1 build=$2 source=$3 work=$4 generator=$5 flags=${6:-}

fail() { echo "consumer_test: $*" >&2; exit 1; }

rm -rf "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# Headers: the public ones and nothing else.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[[ "$headers" == "./common_log/TraceClient.h ./fm_schedule/QXFMManualClock.h ./fm_schedule/QXFMScheduler.h ./fm_schedule/QXFMSchedulerStats.h ./fm_schedule/QXFMTimerHandle.h ./fm_schedule/version.h " ]] ||
  fail "installed headers are '$headers'"

# The HTML reference, once the build tree has it, is installed with the rest.
if [[ -f "$build/docs/reference/html/index.html" &&
      ! -f "$prefix/share/doc/libfm-schedule-dev/html/index.html" ]]; then
  fail "the HTML reference was built but not installed"
fi

# Libraries: versioned file, SONAME link and development link for each.
libdir=$(dirname "$(find "$prefix" -name 'libfm_schedule.so' | head -n1)")
[[ -d "$libdir" ]] || fail "libfm_schedule.so not installed"
for lib in fm_schedule common_log; do
  [[ -f "$libdir/lib$lib.so.1.0.0" && -L "$libdir/lib$lib.so.1" && -L "$libdir/lib$lib.so" ]] ||
    fail "lib$lib.so.1.0.0 with its links not installed in $libdir"
  soname=$(objdump -p "$libdir/lib$lib.so.1.0.0" | awk '$1 == "SONAME" {print $2}')
  [[ "$soname" == "lib$lib.so.1" ]] || fail "lib$lib SONAME is '$soname'"
done
[[ -f "$libdir/cmake/fm_schedule/fm_scheduleConfig.cmake" &&
   -f "$libdir/cmake/fm_schedule/fm_scheduleConfigVersion.cmake" ]] || fail "no CMake package"

# The exported targets name each include directory once.
targets=$libdir/cmake/fm_schedule/fm_scheduleTargets.cmake
includes=$(grep -E '^ *INTERFACE_INCLUDE_DIRECTORIES ' "$targets" | sed -E 's/^[^"]*"(.*)"$/\1/')
[[ $(wc -l <<<"$includes") -eq 2 ]] || fail "expected two targets with include directories: $includes"
while read -r dirs; do
  [[ -z $(tr ';' '\n' <<<"$dirs" | sort | uniq -d) ]] || fail "an include directory twice: $dirs"
done <<<"$includes"

# pkg-config: canonical files (the prefix the install was given, the other
# directories under ${prefix}); the flags point into the prefix, and ACE
# comes with them.
# shellcheck disable=SC2016  # ${prefix} is pkg-config's, literally
for pc in fm_schedule common_log; do
  if ! grep -qxF "prefix=$prefix" "$libdir/pkgconfig/$pc.pc" ||
     ! grep -qxF 'includedir=${prefix}/include' "$libdir/pkgconfig/$pc.pc"; then
    cat "$libdir/pkgconfig/$pc.pc" >&2
    fail "$pc.pc is not in the canonical form"
  fi
done
export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_include=$(pkg-config --variable=includedir fm_schedule)
pc_libdir=$(pkg-config --variable=libdir fm_schedule)
[[ "$(realpath "$pc_include")" == "$(realpath "$prefix/include")" &&
   "$(realpath "$pc_libdir")" == "$(realpath "$libdir")" ]] ||
  fail "pkg-config points at '$pc_include' and '$pc_libdir'"
pc_flags=$(pkg-config --cflags --libs fm_schedule)
[[ "$pc_flags" == *"-I$pc_include"* && "$pc_flags" == *"-L$pc_libdir"* &&
   "$pc_flags" == *"-lfm_schedule"* && "$pc_flags" == *"-lACE"* ]] ||
  fail "pkg-config gives '$pc_flags'"
cl_flags=$(pkg-config --cflags --libs common_log)
[[ "$cl_flags" == *"-I$pc_include"* && "$cl_flags" == *"-lcommon_log"* &&
   "$cl_flags" != *"-lfm_schedule"* && "$cl_flags" == *"-lACE"* ]] ||
  fail "pkg-config common_log gives '$cl_flags'"
# A host built to C++14 with pkg-config's flags is told that the headers need
# C++17: the first error is the headers' own, ahead of the compiler's.
for pair in fm_schedule:fm_schedule/QXFMScheduler.h fm_schedule:fm_schedule/QXFMManualClock.h \
            common_log:common_log/TraceClient.h; do
  pc=${pair%%:*} header=${pair#*:}
  echo "#include <$header>" >"$work/cxx14.cpp"
  # shellcheck disable=SC2046  # flags are word lists
  if "${CXX:-c++}" -std=c++14 -fsyntax-only $(pkg-config --cflags "$pc") "$work/cxx14.cpp" \
       2>"$work/cxx14.log"; then
    fail "<$header> compiles with -std=c++14"
  fi
  first=$(grep -m1 'error' "$work/cxx14.log" || true)
  [[ "$first" == *"needs C++17 (-std=c++17 or later)"* ]] ||
    { cat "$work/cxx14.log" >&2; fail "<$header> with -std=c++14: the first error is '$first'"; }
done
# shellcheck disable=SC2086  # flags are word lists
"${CXX:-c++}" -std=c++17 $flags "$source/examples/minimal_host.cpp" -o "$work/app-pc" $pc_flags \
  -Wl,-rpath,"$pc_libdir" 2>"$work/pc-build.log" ||
  { cat "$work/pc-build.log" >&2; fail "minimal_host does not build with pkg-config's flags"; }
"$work/app-pc" >/dev/null 2>&1 || fail "the pkg-config build of minimal_host exited with status $?"
unset PKG_CONFIG_PATH

# The consumer project finds the package on its own and runs.
"$cmake" -S "$source/examples/consumer" -B "$work/build" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "consumer does not configure"; }
"$cmake" --build "$work/build" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "consumer does not build"; }
# ldd's whole output first: grep -q stops at the first match, and the
# SIGPIPE ldd could get then would fail the pipeline.
grep -q "$libdir/libfm_schedule.so.1" <<<"$(ldd "$work/build/app")" ||
  fail "app is not linked against the installed library"
"$work/build/app" || fail "app exited with status $?"
