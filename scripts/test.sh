#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then the library and
# tool tests through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release
