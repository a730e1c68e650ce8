#!/usr/bin/env bash
# Runs the conformance table in the 64-bit Quibrel1.dll under wine64 and
# requires the same digests as the native build.
#   run_wine_conformance.sh NATIVE_CONFORMANCE WINDOWS_BUILD_DIR
set -euo pipefail
native="$1"
windir="$2"
wine="${QUIBREL_WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}"
export WINEPREFIX="${WINEPREFIX:-$windir/wineprefix}" WINEDEBUG=-all
native_out=$("$native")
wine_out=$(cd "$windir" && "$wine" quibrel_conformance.exe Quibrel1.dll 2>/dev/null | tr -d '\r')
echo "$wine_out"
if grep -q '^FAIL' <<<"$wine_out"; then echo "the DLL failed checks under wine"; exit 1; fi
if ! grep -q '^ok   every routine found by name and by its ordinal' <<<"$wine_out"; then echo "no lookup check ran"; exit 1; fi
if [[ "$(grep '^digest' <<<"$native_out")" != "$(grep '^digest' <<<"$wine_out")" ]]; then
  echo "digests differ from the native build:"; grep '^digest' <<<"$native_out"; exit 1
fi
example=$(cd "$windir" && "$wine" quibrel_example_host.exe 2>/dev/null | tr -d '\r')
echo "example host: $example"
[[ "$example" == "t = -1.860813, two-sided p = "* ]]
