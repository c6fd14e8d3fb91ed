#!/usr/bin/env bash
# Builds the Debian package: scripts/package.sh [cmake options...]
# Installs what it needs, builds build-pkg/ for the prefix /usr with Debian's hardening
# flags (what dpkg-buildflags gives: fortify, stack protector, relro, bind now) and runs
# cpack; the last line names the .deb. Install it with apt-get install ./build-pkg/obxtool_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

# dpkg-dev: dpkg-buildflags, and dpkg-shlibdeps for the library dependencies; file: cpack.
scripts/setup.sh --build dpkg-dev file
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
scripts/build.sh build-pkg -DCMAKE_INSTALL_PREFIX=/usr -DOBXTOOL_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "$@"
rm -f build-pkg/obxtool_*.deb
(cd build-pkg && cpack -G DEB > /dev/null)
ls "$PWD"/build-pkg/obxtool_*.deb
