#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and starts the tool.
# With --emulated it starts dorvex4-emulated, which talks to an emulated simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
bash scripts/build.sh build -DDORVEX4_BUILD_TESTS=OFF -DDORVEX4_BUILD_BENCH=OFF
if [ "${1:-}" = "--emulated" ]; then
  exec build/app/dorvex4-emulated
fi
exec build/app/dorvex4
