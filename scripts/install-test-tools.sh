#!/usr/bin/env bash
# Installs the test-only tools that come from npm into build/test-tools/
# (never part of the program): xadesjs, which the XML signing tests use to
# verify XAdES signatures. Idempotent: nothing is fetched when the installed
# packages already match the lock file.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
src="$top/tests/tools/xadesjs"
dest="$top/build/test-tools/xadesjs"

if ! command -v npm >/dev/null 2>&1; then
  # Debian's npm, only where no npm came with the installed Node.js.
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-test-tools: npm is missing (run as root to install it)" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src/verify.mjs" "$dest/"
if [ -f "$dest/node_modules/.package-lock.json" ] && cmp -s "$dest/package-lock.json" "$dest/.installed-lock.json"; then
  exit 0
fi
for attempt in 1 2; do
  if (cd "$dest" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
    cp "$dest/package-lock.json" "$dest/.installed-lock.json"
    exit 0
  fi
  echo "install-test-tools: npm ci failed (attempt $attempt)" >&2
  sleep 3
done
exit 1
