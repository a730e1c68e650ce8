#!/usr/bin/env bash
# Runs every test: installs what is missing, then
#   1. the release build (ci preset: warnings are errors) and its whole suite (library, driver, tool, Python and R packages,
#      Windows DLLs emulated and under wine, install, valgrind, quibrel-mpi under mpirun);
#   2. the same suite under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the concurrency and thread-engine tests under ThreadSanitizer;
#   4. each fuzz target for FUZZ_SECONDS (default 60).
# QUICK=1 runs step 1 only, less its two minute-long counting loops (the quick
# tier: most of the fault-finding power in a few minutes). A test whose tool is missing is a configuration
# error here (QUIBREL_REQUIRE_ALL_TESTS), never a test quietly left out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
export CTEST_OUTPUT_ON_FAILURE=1
every_test=(-DQUIBREL_BUILD_TESTS=ON -DQUIBREL_REQUIRE_ALL_TESTS=ON)

step() { echo; echo "== $* (${SECONDS} s in)"; }

# Counting loops of 2^31 draws and 2^23 order statistics over no memory of
# their own: a minute each, for one generator state and one limit; the
# quick tier leaves them to the full one, and the sanitizers to the release step.
long_counts="InitRan3.LargestCount|LimitsTable.ShiftIntervalStops"

step "release build and tests (the ci preset: warnings are errors)"
cmake --preset ci >/dev/null
cmake --build --preset ci
if [[ "${QUICK:-0}" == 1 ]]; then
  ctest --preset ci -E "$long_counts"
  echo "== done in ${SECONDS} s"
  exit 0
fi
ctest --preset ci

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan "${every_test[@]}" >/dev/null
cmake --build --preset asan
# InstallEngineAlone configures and builds a project of its own, without
# the sanitizers: it checks packaging, and the release step runs it.
ctest --preset asan -E "InstallEngineAlone|$long_counts"

step "ThreadSanitizer"
cmake --preset tsan "${every_test[@]}" >/dev/null
cmake --build --preset tsan --target quibrel_tests quibrel_engine_tests quibrel_concurrent_callers_tests
ctest --preset tsan -R "Concurrency|ConcurrentCallers|LibraryEngine|LibraryShuffle|Cancellation|ThreadsTest|Partition|PartsTest"

step "fuzzing"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
echo "== done in ${SECONDS} s"
