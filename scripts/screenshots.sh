#!/usr/bin/env bash
# Takes a picture of each screen of the interface into docs/screens/*.png: headless Chromium
# (Debian's) against our own service and headless clients from the CMake build.
#
# usage: scripts/screenshots.sh [BUILD_DIR]      (default build/test; run ./test.sh or build
#                                                  the torvik and torvik-server targets first)
set -euo pipefail
cd "$(dirname "$0")/.."
export TORVIK_BUILD=${1:-${TORVIK_BUILD:-build/test}}
node frontend/e2e/screenshots.mjs
