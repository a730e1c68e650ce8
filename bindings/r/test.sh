#!/usr/bin/env bash
# Installs the R package from this checkout into a temporary library and
# runs its tests, then the README's R examples. The command-line comparisons
# run when QUIBREL_EXE names a built quibrel.
#   r/test.sh [ENGINE_BUILD_DIR [BUILT_TREE]]
#     ENGINE_BUILD_DIR  a directory kept to build the engine faster next time
#     BUILT_TREE        a CMake build of this checkout whose engine is linked
#                       as built (installed into ENGINE_BUILD_DIR/built), not
#                       built again
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy, so that building in place leaves nothing in the checkout.
cp -r "$root/bindings/r/quibrel" "$work/quibrel"
(cd "$work/quibrel" && ./cleanup && rm -rf tools/repository)
mkdir "$work/lib"
if [[ -n "${2:-}" ]]; then
  cmake --install "$2" --prefix "$1/built" >/dev/null
  export QUIBREL_ENGINE_PREFIX=$1/built
fi
QUIBREL_SOURCE_DIR=$root QUIBREL_ENGINE_BUILD_DIR=${1:-} R CMD INSTALL --no-docs --no-multiarch \
  -l "$work/lib" "$work/quibrel" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
R_LIBS="$work/lib" Rscript -e '
results <- as.data.frame(tinytest::run_test_dir(system.file("tinytest", package = "quibrel"), verbose = 1))
failed <- sum(!results$result)
if (failed) print(results[!results$result, c("file", "first", "call")])
cat(sprintf("%d passed, %d failed\n", sum(results$result), failed))
quit(status = failed > 0)'

# The README's R examples, run as shown against this installed package.
QUIBREL_R_LIBS="$work/lib" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  "$root/tests/python/test_readme.py" -k r_example
