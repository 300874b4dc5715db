#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: when every
# package is already installed it touches nothing and needs no network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-format clang libclang-rt-14-dev python3 iproute2
  g++-mingw-w64-x86-64-posix
  libsqlite3-dev libpq-dev postgresql-15 libsodium-dev wrk
  nodejs chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libsecret-1-dev
  xvfb xauth webkit2gtk-driver dbus dbus-x11 gnome-keyring libcap2-bin nftables python3-gi python3-dbus
  lintian desktop-file-utils dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# The interface is built with npm; some Node builds carry it inside the nodejs package.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interface's packages (frontend/package-lock.json), when the lock file is newer than
# what is installed. CMake builds the page with them and fails clearly without them.
if [[ -f frontend/package.json ]] && [[ ! -f frontend/node_modules/.package-lock.json ||
      frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]]; then
  (cd frontend && npm ci --no-audit --no-fund)
fi
