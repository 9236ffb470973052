#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and starts the tool in the current
# folder (where it keeps dorVEX4.cfg). With --emulated it starts
# dorvex4-emulated, which talks to an emulated simulator.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"
# Its own build folder, so that the test command's build keeps its tests and benchmarks.
bash "$root/scripts/build.sh" build-app -DDORVEX4_BUILD_TESTS=OFF -DDORVEX4_BUILD_BENCH=OFF
if [ "${1:-}" = "--emulated" ]; then
  exec "$root/build-app/app/dorvex4-emulated"
fi
exec "$root/build-app/app/dorvex4"
