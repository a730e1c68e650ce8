#!/usr/bin/env bash
# The main job: a two-sample randomisation test on the bundled example data.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
build/release/examples/two_sample examples/data/sleep_drug1.txt examples/data/sleep_drug2.txt 9999
