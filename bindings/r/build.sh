#!/usr/bin/env bash
# Builds the source package dist/quibrel_<version>.tar.gz: a copy of
# r/quibrel with the committed repository sources that its configure builds
# bundled under tools/repository, so that the tarball installs (and passes
# R CMD check) without the checkout.
#   r/build.sh [OUTDIR]      default OUTDIR: dist
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "${1:-$root/dist}" && cd "${1:-$root/dist}" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cp -r "$root/bindings/r/quibrel" "$stage/quibrel"
(cd "$stage/quibrel" && ./cleanup && rm -rf tools/repository)
# What the top-level CMakeLists.txt reads when the tests are off (the core,
# the tools, where the driver lives, the examples, the install rules), and
# the engine's table of refusals that the package's tests read, as
# committed: the tarball is reproducible from its commit.
mkdir "$stage/quibrel/tools/repository"
git -C "$root" archive HEAD -- CMakeLists.txt cmake include src engine examples docs bindings/python \
  tests/cases/refusals.json | tar -x -C "$stage/quibrel/tools/repository"
cd "$out"
R CMD build --no-manual "$stage/quibrel"
