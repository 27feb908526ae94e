#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format.
#   scripts/check-format.sh            every tracked .cpp and .h file
#   scripts/check-format.sh REF        only the files changed since REF (e.g. main)
#   scripts/check-format.sh --fix [REF]  rewrites those files instead of checking
# Prints each file that is off and exits 1 when there is one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi
if [ $# -gt 0 ]; then
  mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$1" -- '*.cpp' '*.h')
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
fi
[ ${#files[@]} -eq 0 ] && exit 0
if [ $fix = 1 ]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  if ! clang-format --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f (scripts/check-format.sh --fix REF rewrites it)" >&2
    status=1
  fi
done
exit $status
