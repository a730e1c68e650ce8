#!/usr/bin/env bash
# Runs every test: installs what is missing, then
#   1. the release build and its whole suite (library, tool, Python binding,
#      Windows DLLs emulated and under wine, install, valgrind);
#   2. the same suite under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the concurrency test under ThreadSanitizer;
#   4. each fuzz target for FUZZ_SECONDS (default 60).
# QUICK=1 runs step 1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
export CTEST_OUTPUT_ON_FAILURE=1

step() { echo; echo "== $*"; }

step "release build and tests"
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release
[[ "${QUICK:-0}" == 1 ]] && exit 0

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

step "ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target quibrel_tests
ctest --preset tsan -R Concurrency

step "fuzzing"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
