#!/usr/bin/env bash
# Makes the Debian packages torvik-lan and torvik-server in build/package/packages/: a release
# build of the packaged programs only, with Debian's hardening flags and ccache, then CPack.
# usage: packaging/build_packages.sh        (check them with packaging/check_packages.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/package

# Debian's flags (fortify, stack protector, relro, bind-now, PIE) without the debug info,
# which CPack would strip again anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
# GCC 12 at -O2 takes Asio's aligned allocation of coroutine frames for a mismatched
# new/delete in every coroutine: a false positive that would bury the build's output.
cxxflags+=" -Wno-mismatched-new-delete"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# The public key the client verifies release offers with (64 hexadecimal digits, printed by
# "torvik-server release-key FILE"; the secret half stays with the service): taken from
# TORVIK_RELEASE_PUBLIC_KEY in the environment. Empty or unset: the client is built without
# one and installs no update.
release_key=${TORVIK_RELEASE_PUBLIC_KEY:-}
if [ -z "$release_key" ]; then
  echo "note: TORVIK_RELEASE_PUBLIC_KEY is not set: this client will install no update" >&2
fi

started=$SECONDS
# CMAKE_SKIP_INSTALL_ALL_DEPENDENCY: CPack installs what was built below and builds nothing
# else (no tests, no benchmarks).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTORVIK_PACKAGES=ON -DTORVIK_TEST_HOOKS=OFF -DTORVIK_ALLOW_MISSING=OFF -DTORVIK_SKIP_DIRS= \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DTORVIK_RELEASE_PUBLIC_KEY=$release_key" >/dev/null

targets=(torvik torvik-adapter-helper torvik-server torvik-relay)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
ls -1 "$build"/packages/*.deb
echo "packages built in $((SECONDS - started)) s"
