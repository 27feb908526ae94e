#!/usr/bin/env bash
# Builds every flavour the tests need and runs the whole suite in each:
# the plain build, then the AddressSanitizer + UndefinedBehaviorSanitizer build;
# then the ThreadSanitizer build with every test but the desktop program's
# (Qt is not built for ThreadSanitizer), and the fuzz targets for a bounded
# time each (scripts/fuzz.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
# The format is checked first: it takes a second and fails fast.
"$top/scripts/check-format.sh"
status=0
for flavour in test asan tsan; do
  echo "=== $flavour build" >&2
  "$top/scripts/build.sh" "$flavour"
  echo "=== $flavour tests" >&2
  skip=()
  [ "$flavour" = tsan ] && skip=(-LE desktop)
  (cd "$top/build/$flavour" && ctest --output-on-failure -j "$(nproc)" "${skip[@]}") || status=1
done
echo "=== fuzz" >&2
"$top/scripts/fuzz.sh" || status=1
exit $status
