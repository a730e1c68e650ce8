#!/usr/bin/env bash
# Builds the source package dist/quibrel_<version>.tar.gz: a copy of
# r/quibrel with the repository sources that configure builds bundled under
# tools/repository, so the tarball installs (and R CMD check runs) anywhere.
#   r/build.sh [OUTDIR]      default OUTDIR: dist
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/dist}" && cd "${1:-$root/dist}" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cp -r "$root/r/quibrel" "$stage/quibrel"
(cd "$stage/quibrel" && ./cleanup && rm -rf tools/repository)
# What the top-level CMakeLists.txt reads when the tests are off: the core,
# the tools (the driver lives there), the examples, the install rules.
cd "$root"
git ls-files -z --cached --others --exclude-standard -- CMakeLists.txt cmake include src tools examples docs python \
  | xargs -0 -I{} sh -c 'test -f "{}" && echo "{}"' \
  | while IFS= read -r f; do
      mkdir -p "$stage/quibrel/tools/repository/$(dirname "$f")"
      cp "$f" "$stage/quibrel/tools/repository/$f"
    done
cd "$out"
R CMD build --no-manual "$stage/quibrel"
