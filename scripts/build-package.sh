#!/usr/bin/env bash
# Builds the Debian package in build-package/ with Debian's hardening flags (PIE, full RELRO with
# immediate binding, _FORTIFY_SOURCE, stack protector) and prints the package's path last.
#   JOBS=n   parallel compile jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-package}

# dpkg-buildflags gives the flags Debian's own packages are built with; CMake does not read
# CPPFLAGS, so the preprocessor flags join the compiler flags.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

# No -Werror here, as for a user's plain build: _FORTIFY_SOURCE adds warnings of its own.
echo "package: configuring in $build" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DKELDO_BUILD_TESTS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  >/dev/null
echo "package: building (about 3 minutes on 2 cores without a compiler cache)" >&2
cmake --build "$build" -j "${JOBS:-$(nproc)}" \
  --target launcher Keldo_Node_Tray keldo-tray-window keldo_man_pages keldo_changelog >&2
rm -f "$build"/keldo-tray_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/keldo-tray_*.deb
