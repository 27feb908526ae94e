#!/usr/bin/env bash
# Builds the fuzz flavour and runs each fuzz target of tests/fuzz for a
# bounded time from its committed seeds (tests/fuzz/corpus/<target>/) and kept
# crash inputs (tests/fuzz/regressions/<target>/).
#   scripts/fuzz.sh [seconds-per-target] [target...]
# New corpus entries go to build/fuzz/work/<target>/, never into the checkout.
# A crash, leak, timeout or broken expectation fails the run; its input is
# copied into tests/fuzz/regressions/<target>/, where the replay tests of the
# other flavours (ctest -R fuzz_) run it from then on: commit it with the fix.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(http form websocket tls)

"$top/scripts/build.sh" fuzz
dir="$top/build/fuzz"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
  program="$dir/bin/fuzz_$target"
  if [ ! -x "$program" ]; then
    echo "fuzz: no target $target" >&2
    status=1
    continue
  fi
  work="$dir/work/$target"
  artifacts="$dir/artifacts/$target"
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts"
  inputs=("$top/tests/fuzz/corpus/$target")
  [ -d "$top/tests/fuzz/regressions/$target" ] && inputs+=("$top/tests/fuzz/regressions/$target")
  options=(-max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  case "$target" in
    http | tls) options+=(-dict="$top/tests/fuzz/http.dict") ;;
  esac
  log="$dir/fuzz-$target.log"
  echo "=== fuzz $target (${seconds}s)" >&2
  started=$SECONDS
  # The first folder takes what the run finds; the others are only read.
  if "$program" "${options[@]}" "$work" "${inputs[@]}" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$log" | tail -2 >&2 || true
    echo "fuzz $target: no crash in $((SECONDS - started))s" >&2
    continue
  fi
  status=1
  echo "fuzz $target FAILED; the end of its log ($log):" >&2
  tail -60 "$log" >&2
  mkdir -p "$top/tests/fuzz/regressions/$target"
  for found in "$artifacts"/*; do
    [ -f "$found" ] || continue
    cp "$found" "$top/tests/fuzz/regressions/$target/"
    echo "fuzz $target: kept $(basename "$found") in tests/fuzz/regressions/$target/" >&2
  done
done
exit $status
