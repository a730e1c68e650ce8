#!/usr/bin/env bash
# The main job: a two-sample randomisation test on the bundled example data
# (extra sleep under two drugs, 9999 resamples, Student's t). Installs only
# what that needs (scripts/deps.sh demo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh demo
# The release build without its tests (their tools are scripts/test.sh's to
# install; `cmake --preset release` turns them back on).
cmake --preset release -DQUIBREL_BUILD_TESTS=OFF >/dev/null
# The command, and the libraries the Python binding loads from this checkout.
cmake --build --preset release --target quibrel quibrel_engine >/dev/null
build/release/quibrel examples/data/sleep_drug1.txt examples/data/sleep_drug2.txt "$@"
