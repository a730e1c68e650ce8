#!/usr/bin/env bash
# The main job: a two-sample randomisation test on the bundled example data
# (extra sleep under two drugs, 9999 resamples, Student's t).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
# The command, and the libraries the Python binding loads from this checkout.
cmake --build --preset release --target quibrel quibrel_host_c >/dev/null
build/release/quibrel examples/data/sleep_drug1.txt examples/data/sleep_drug2.txt "$@"
