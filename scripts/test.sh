#!/usr/bin/env bash
# Sets up everything and runs every test: dependencies, format check, the normal build (warnings
# are errors) with its tests, then the same suite built with AddressSanitizer and UBSan, and the
# release build a distribution makes (-O3, hardening flags, warnings are errors; built only).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-format.sh

jobs=$(nproc)
status=0
for preset in dev asan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  if ! ctest --preset "$preset" -j "$jobs" --timeout 600; then status=1; fi
done
echo "== release: configure and build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" || status=1
exit $status
