#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, checks the layout, then builds
# the outside host against it with CMake and with pkg-config, and runs it
# with nothing of the build tree in reach.
#   outside_host.sh BUILD_DIR HOST_SOURCE_DIR [SANITIZERS]
# A sanitized build is only usable from a host built with the same
# sanitizers: their runtime must come first.
set -euo pipefail
build=$1
host_src=$2
flags=${3:+-fsanitize=$3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset VORNU_LIBRARY_DIR VORNU_CONFIG VORNU_TRACE LD_LIBRARY_PATH

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
pc=$(find "$prefix" -name vornu.pc)
[ -n "$pc" ] || fail "no vornu.pc"
libdir=$(sed -n 's|^libdir=${prefix}/||p' "$pc")

for file in bin/vornu include/vornu.h "$libdir/libvornu.so" "$libdir/libvornu.so.0" \
    "$libdir/vornu/libkelpra.so.0" "$libdir/vornu/libmirdel.so" "$libdir/vornu/libpemra.so" \
    "$libdir/vornu/libtromvel.so" "$libdir/cmake/vornu/vornuConfig.cmake" \
    "$libdir/cmake/vornu/vornuConfigVersion.cmake" "$libdir/pkgconfig/vornu.pc" \
    share/man/man1/vornu.1; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
[ "$(soname "$prefix/$libdir/libvornu.so")" = libvornu.so.0 ] || fail "libvornu SONAME"
[ "$(soname "$prefix/$libdir/vornu/libkelpra.so.0")" = libkelpra.so.0 ] || fail "libkelpra SONAME"
# Plugins keep their plain names: the module loads them as libNAME.so.
[ "$(soname "$prefix/$libdir/vornu/libmirdel.so")" = libmirdel.so ] || fail "libmirdel SONAME"
grep -q 'build' <(readelf -d "$prefix/bin/vornu" | grep -E 'RPATH|RUNPATH') &&
  fail "the command still points into the build tree"

# Runs a host in a fresh directory; the loader must take every library,
# the dlopened host libraries included, from the prefix.
run_host() {
  local name=$1
  shift
  local dir=$work/run-$name
  mkdir -p "$dir"
  printf '[vornu]\nlog=1\n' >"$dir/vornu.ini"
  (cd "$dir" && LD_DEBUG=files timeout 30 "$@" >"$dir/out" 2>"$dir/loader") ||
    { cat "$dir/out" "$dir/loader" | tail -40 >&2; fail "$name host failed"; }
  grep -q 'added 0, got 0, rules 1, desc outside' "$dir/out" || fail "$name host output"
  for library in libvornu.so.0 libkelpra.so.0 libmirdel.so libpemra.so; do
    grep -E "calling init: .*/$library\$" "$dir/loader" >"$dir/which" ||
      fail "$name host did not load $library"
    grep -qv "calling init: $prefix/" "$dir/which" &&
      fail "$name host loaded $library from outside the prefix"
  done
  [ -s "$dir/log/vornu.log" ] || fail "$name host wrote no trace log: pemra not loaded"
  [ -s "$dir/data/vornu.dat" ] || fail "$name host wrote no rule file"
}

# CMake: find_package(vornu CONFIG) and the imported target, C and C++.
cmake -S "$host_src" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  >"$work/configure.log" || { cat "$work/configure.log" >&2; fail "configure with CMake"; }
cmake --build "$work/cmake-host" >"$work/build.log" ||
  { cat "$work/build.log" >&2; fail "build with CMake"; }
run_host cmake-c "$work/cmake-host/host_c"
run_host cmake-cxx "$work/cmake-host/host_cxx"

# pkg-config, C and C++; the prefix is not on the loader's path.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion vornu)" = "$(sed -n 's/^Version: //p' "$PKG_CONFIG_PATH/vornu.pc")" ]
# shellcheck disable=SC2046
cc $flags -std=c11 -Wall -Werror -o "$work/pc-c" "$host_src/host.c" $(pkg-config --cflags --libs vornu)
# shellcheck disable=SC2046
c++ $flags -std=c++20 -Wall -Werror -o "$work/pc-cxx" "$host_src/host.cc" \
  $(pkg-config --cflags --libs vornu)
run_host pkg-config-c env LD_LIBRARY_PATH="$prefix/$libdir" "$work/pc-c"
run_host pkg-config-cxx env LD_LIBRARY_PATH="$prefix/$libdir" "$work/pc-cxx"

# The installed command runs from the prefix too.
"$prefix/bin/vornu" --version | grep -q '^vornu [0-9]' || fail "vornu --version"
echo "outside host: CMake and pkg-config, C and C++, all from $prefix"
