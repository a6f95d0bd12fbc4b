#!/usr/bin/env bash
# Installs what is missing, builds the project and its benchmarks with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test and the quick benchmarks' cases once; runs each
# fuzz target for a bounded time; then builds the tests where threads meet with
# ThreadSanitizer and runs those again.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

# The three builds share a compile cache across runs and clones: paths are taken relative to
# the checkout, so a second run or another clone on the same machine compiles only what changed.
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B build/test "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug \
      -DCALVANE_SANITIZE=address,undefined -DCALVANE_WERROR=ON -DCALVANE_BENCHMARKS=ON
cmake --build build/test -j "$jobs"
(cd build/test && ctest --output-on-failure -j "$jobs")
echo "test.sh: sanitizer build and tests done after ${SECONDS} s"

# Each fuzz target runs for a bounded time in a clang build; skipped while there is none.
CC=clang CXX=clang++ cmake -S . -B build/fuzz "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALVANE_FUZZ=ON
fuzz_targets=$(cd build/fuzz && ctest -N -L fuzz | grep -c "fuzz\." || true)
if [ "$fuzz_targets" -gt 0 ]; then
    cmake --build build/fuzz -j "$jobs"
    (cd build/fuzz && ctest -L fuzz --output-on-failure -j "$jobs")
fi
echo "test.sh: fuzz build and runs done after ${SECONDS} s"

cmake -S . -B build/tsan "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug \
      -DCALVANE_SANITIZE=thread -DCALVANE_WERROR=ON
cmake --build build/tsan -j "$jobs"
echo "test.sh: ThreadSanitizer build done after ${SECONDS} s"
# ThreadSanitizer needs a narrow address-space layout; setarch -R turns randomisation off for it.
# The suppressions cover what it cannot see inside system libraries (the file says which).
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan-suppressions.txt"
(cd build/tsan && setarch "$(uname -m)" -R ctest -L threads --output-on-failure -j "$jobs")
