#!/usr/bin/env bash
# Installs what is missing, builds the project and runs the supervisor in the console: it
# starts its workers and accepts browsers on the WebSocket port of config.ini. Ctrl+C stops
# it in order. Arguments are passed on (for example -p 9101 for another WebSocket port).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALVANE_TESTS=OFF
cmake --build build/release -j "$(nproc)"

# The supervisor starts CalvaneCore from its own folder and both read config.ini there.
run=build/release/run
mkdir -p "$run"
cp -f build/release/supervisor/CalvaneMaster build/release/bridge/CalvaneCore "$run/"
cp -f config.ini "$run/config.ini"


echo "Starting the supervisor in $run; it logs where browsers connect."
exec "$run/CalvaneMaster" -b "$@"
