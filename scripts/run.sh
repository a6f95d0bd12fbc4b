#!/usr/bin/env bash
# Installs what is missing, builds the project and runs its main program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALVANE_TESTS=OFF
cmake --build build/release -j "$(nproc)"

# No program is built yet: the build of the SDK libraries is the whole job for now.
echo "Built the SDK libraries in build/release."
