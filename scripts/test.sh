#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
# The options are set here, not left to what an earlier configure of build/ kept.
bash scripts/build.sh build -DDORVEX4_BUILD_TESTS=ON -DDORVEX4_BUILD_BENCH=ON
cd build
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --no-tests=error -j "$(nproc)"
