#!/usr/bin/env bash
# Makes, or brings up to date, the cached throwaway Debian 12 root the package
# test installs into:  root.sh DEB  ->  prints the root's folder.
# The root is made once per machine with mmdebstrap from Debian's archive and
# kept in $SEALDESK_TEST_ROOT_CACHE (default /var/cache/sealdesk-test); the
# tests never change it (they run on an overlay). When the tool list below or
# the package's dependencies grow, the missing packages are added to it.
set -euo pipefail
deb=${1:?usage: root.sh DEB}
cache=${SEALDESK_TEST_ROOT_CACHE:-/var/cache/sealdesk-test}
root=$cache/bookworm
# What the test drives the package with: an X server and a tray host, the
# autostart runner, both browsers, NSS's tools, and clients.
tools=(ca-certificates xvfb xauth trayer dex chromium firefox-esr libnss3-tools curl python3 openssl procps
       fonts-dejavu-core)
mirror=${SEALDESK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${SEALDESK_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -x "$root/usr/bin/apt-get" ]; then
  rm -rf "$root.new"
  echo "package test: making the Debian 12 root in $root (once per machine)" >&2
  include=$(IFS=,; echo "${tools[*]}")
  mmdebstrap --quiet --variant=apt --mode=root --include="$include" bookworm "$root.new" \
    "deb $mirror bookworm main" "deb $mirror bookworm-updates main" "deb $security bookworm-security main" >&2
  rm -rf "$root"
  mv "$root.new" "$root"
fi

# The package's dependencies (first of each alternative, no versions).
mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | sed '/^$/d')
missing=()
for p in "${tools[@]}" "${depends[@]}"; do
  chroot "$root" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "package test: adding ${missing[*]} to $root" >&2
  unshare --mount --propagation private -- bash -euc '
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    chroot "$root" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
    chroot "$root" apt-get clean' root "$root" "${missing[@]}" >&2
fi
echo "$root"
