#!/usr/bin/env bash
# Where the time of "/echo" goes: runs the service of a build headless, drives
# each of the four cases of http_bench.sh with wrk (8 connections) and, while
# it runs, records a perf profile with call graphs and counts the system calls
# (strace -c); also counts the service's wake-ups per second with no client.
#   bench/echo_profile.sh [OUTDIR]      (build: SEALDESK_BUILD_DIR, else build/test)
# Then, for example: perf report -i OUTDIR/http-ka.data --no-children --sort sym
# Runs in a private network namespace; needs root. Not a test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${SEALDESK_IN_NETNS:-}" != 1 ]; then exec "$top/tests/tools/netns.sh" "$0" "$@"; fi
out=$(realpath -m "${1:-echo-profile}")
build=${SEALDESK_BUILD_DIR:-$top/build/test}
mkdir -p "$out"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$build/bin/sealdesk" "$work/sealdesk"
"$top/scripts/make-server-cert.sh" "$work" 2>/dev/null
cd "$work"
./sealdesk --headless >"$work/out.txt" 2>&1 &
pid=$!
for port in 14007 14407; do
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
done
switches() { cat /proc/$pid/task/*/status | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s }'; }
a=$(switches); sleep 5; b=$(switches)
echo "idle: $(( (b - a) / 5 )) wake-ups/s with no client, $(ls /proc/$pid/task | wc -l) threads" | tee "$out/idle.txt"
body='wrk.method = "POST"\nwrk.body = "value=abc"\nwrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n'
printf "$body" >keep.lua
printf "$body"'wrk.headers["Connection"] = "close"\n' >close.lua
for run in "http-ka http://127.0.0.1:14007/echo keep.lua" "http-close http://127.0.0.1:14007/echo close.lua" \
           "https-ka https://127.0.0.1:14407/echo keep.lua" "https-close https://127.0.0.1:14407/echo close.lua"; do
  set -- $run
  wrk -t1 -c8 -d8s --latency -s "$3" "$2" >"$out/$1.wrk" 2>&1 &
  load=$!
  sleep 1
  perf record -F 1500 -g -o "$out/$1.data" -p $pid -- sleep 4 >/dev/null 2>&1
  strace -f -c -o "$out/$1.strace" -p $pid 2>/dev/null &
  tracer=$!
  sleep 2
  kill -INT $tracer
  wait $tracer 2>/dev/null || true
  wait $load
  echo "$1: $(grep Requests/sec "$out/$1.wrk") (slowed by the profiler), p50 $(awk '/^ +50%/ { print $2 }' "$out/$1.wrk")"
done
kill $pid
wait $pid 2>/dev/null || true
