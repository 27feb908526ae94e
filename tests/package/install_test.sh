#!/usr/bin/env bash
# The package as a user meets it: builds it (scripts/package.sh, lintian
# included), installs it into a throwaway Debian 12 root and checks there, as
# a normal user on an X server with a tray host, that the autostart entry
# starts SealDesk, both ports answer, Chromium reaches the HTTPS port from a
# page of another origin without a certificate error, Firefox's database
# trusts the certificate as a peer, a second user's SealDesk survives the
# taken ports, and apt purge leaves nothing behind.
#
# The root (tests/package/root.sh) is cached per machine; each run works on
# an overlay of it in a private mount, PID and network namespace, so the
# cache stays clean and the fixed ports never meet a running SealDesk.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
started=$(date +%s)

deb=$(bash "$top/scripts/package.sh" | tail -n 1)
deb=$top/$deb
[ -f "$deb" ] || { echo "no package built" >&2; exit 1; }
root=$("$here/root.sh" "$deb" | tail -n 1)

work=$(mktemp -d /tmp/sealdesk-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper/tmp" "$work/work" "$work/merged"
chmod 1777 "$work/upper/tmp"
cp "$deb" "$work/upper/tmp/sealdesk.deb"
cp "$here/in_root.sh" "$here/page.py" "$work/upper/tmp/"

unshare --net --mount --pid --fork --propagation private -- bash -euc '
  root=$1 work=$2
  ip link set lo up
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/work" "$work/merged"
  m=$work/merged
  mount -t proc proc "$m/proc"
  mount --rbind /dev "$m/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$m/dev/shm"
  mount -t sysfs sysfs "$m/sys" || true
  mount -t tmpfs tmpfs "$m/run"
  exec chroot "$m" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root bash /tmp/in_root.sh
' package-test "$root" "$work"
echo "package test: passed in $(( $(date +%s) - started )) s" >&2
