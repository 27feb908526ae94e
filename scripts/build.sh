#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh [app|test|asan|tsan|fuzz] [extra cmake args...]
# app is what a user runs; the other flavours compile in the scripted dialogs
# that the tests drive and treat compiler warnings as errors. fuzz builds only
# the libFuzzer programs of tests/fuzz, with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/fuzz.sh runs them).
# Output: build/<flavour>/bin/{sealdesk,tlsprobe,...} (fuzz: bin/fuzz_*)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-app}
shift || true
targets=()
case "$flavour" in
  app)  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSEALDESK_SCRIPTED_DIALOGS=OFF) ;;
  test) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSEALDESK_SCRIPTED_DIALOGS=ON -DSEALDESK_WERROR=ON) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DSEALDESK_SCRIPTED_DIALOGS=ON -DSEALDESK_WERROR=ON
              -DSEALDESK_SANITIZE=address,undefined) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=Debug -DSEALDESK_SCRIPTED_DIALOGS=ON -DSEALDESK_WERROR=ON
              -DSEALDESK_SANITIZE=thread) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
              -DSEALDESK_WERROR=ON -DSEALDESK_SANITIZE=address,undefined -DSEALDESK_FUZZ=ON)
        targets=(--target fuzz_targets) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
dir="$top/build/$flavour"
cmake -S "$top" -B "$dir" "${args[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
