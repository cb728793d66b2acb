#!/usr/bin/env bash
# tools/build-deb.sh [DIR]: builds korvel for /usr with Debian's build flags
# (hardened) in DIR (default build-deb), makes the Debian package there with
# cpack, and prints its path. Needs dpkg-dev (dpkg-buildflags and
# dpkg-shlibdeps); tools/install-deps.sh package installs it.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$src/build-deb}
jobs=${JOBS:-$(nproc)}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# -fno-ident: no compiler banner in a .comment section of the programs.
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -fno-ident"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF "-DCMAKE_STRIP=$src/cmake/deb-strip.sh" \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null
rm -f "$dir"/korvel_*.deb
out=$(cd "$dir" && cpack -G DEB 2>&1) || { echo "$out" >&2; exit 1; }
ls "$dir"/korvel_*.deb
