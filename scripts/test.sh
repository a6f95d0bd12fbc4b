#!/usr/bin/env bash
# Installs what is missing, builds the project with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then builds the tests where
# threads meet with ThreadSanitizer and runs those again.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug \
      -DCALVANE_SANITIZE=address,undefined -DCALVANE_WERROR=ON
cmake --build build/test -j "$jobs"
(cd build/test && ctest --output-on-failure -j "$jobs")

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug \
      -DCALVANE_SANITIZE=thread -DCALVANE_WERROR=ON
cmake --build build/tsan -j "$jobs"
# ThreadSanitizer needs a narrow address-space layout; setarch -R turns randomisation off for it.
(cd build/tsan && setarch "$(uname -m)" -R ctest -L threads --output-on-failure -j "$jobs")
